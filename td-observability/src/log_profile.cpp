#include "td_observability/log_profile.hpp"

#include <cstdint>
#include <cstdlib>

#include "tdlib/text/ascii_trim.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_observability {

namespace {

// Unset and not-valid-UTF-8 values count as absent.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !tdlib::text::is_valid_utf8(v)) return std::nullopt;
    return std::string_view(v);
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ',';
        out += p;
    }
    return out;
}

}  // namespace

std::string_view to_string(LogProfile p) noexcept {
    switch (p) {
        case LogProfile::Dev: return "dev";
        case LogProfile::Prod: return "prod";
        case LogProfile::DebugClipboard: return "debug_clipboard";
        case LogProfile::Cli: return "cli";
    }
    return "prod";
}

const std::vector<std::string>& noise_directives() {
    // Our own targets for each quietened role; the levels are fixed.
    static const std::vector<std::string> list = {
        "tdlib::p2p::discovery::mdns=info",            // multicast-DNS local discovery
        "tdlib::p2p::discovery::mdns::interface=off",  // its per-interface part
        "td_desktop::shell=warn",                      // desktop shell framework
        "td_desktop::shell::webview=off",              // its web-view layer
        "ipc::request=off",                            // its request handling
        "tdlib::http::util=info",                      // HTTP utility layer
        "tdlib::http=info",                            // HTTP library
        "tdlib::p2p::quic=info",                       // QUIC implementation
        "tdlib::p2p::quic::proto=info",                // its protocol state machine
        "tdlib::p2p::quic::udp=info",                  // its UDP socket layer
        "Connection::poll=warn",
        "Pool::poll=warn",
        "Swarm::poll=warn",
        "tdlib::otlp=warn",                            // the telemetry exporter's own diagnostics
        "tdlib::p2p::endpoint=info",                   // the peer node's transport
        "tdlib::p2p::endpoint::proto=info",            // its protocol state machine
        "tdlib::p2p::socket=info",                     // the peer node's socket layer
        "tdlib::p2p::socket::path=error",              // per-remote path state
        "tdlib::p2p::discovery::swarm=warn",           // local-network swarm discovery
        "tdlib::p2p::discovery::swarm::socket=error",  // its socket part
        "tdlib::p2p::dns=warn",                        // DNS resolver
        "log=warn",                                    // C-library messages
    };
    return list;
}

LogProfile log_profile_from(std::optional<std::string_view> v) {
    if (!v) return LogProfile::Prod;
    if (*v == "dev") return LogProfile::Dev;
    if (*v == "debug_clipboard") return LogProfile::DebugClipboard;
    if (*v == "cli") return LogProfile::Cli;
    return LogProfile::Prod;
}

LogProfile log_profile_from_env() { return log_profile_from(env("TD_LOG_PROFILE")); }

std::string profile_directives(LogProfile p) {
    std::vector<std::string> parts{p == LogProfile::Dev ? "debug" : "info"};
    for (const auto& d : noise_directives()) parts.push_back(d);
    if (p == LogProfile::Dev) {
        parts.emplace_back("td_platform=debug");
        parts.emplace_back("td_infra=debug");
    } else if (p == LogProfile::DebugClipboard) {
        // The module paths where the clipboard code lives: the system clipboard, the capture and
        // write use cases, and the domain records.
        parts.emplace_back("td_platform::clipboard=trace");
        parts.emplace_back("td_application::clipboard_capture=debug");
        parts.emplace_back("td_application::clipboard_write=debug");
        parts.emplace_back("td_core::clipboard=debug");
    }
    return join(parts);
}

Filter profile_filter(LogProfile p) { return Filter::parse_lenient(profile_directives(p)); }

std::optional<Filter> filter_from(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    auto f = Filter::parse_strict(*v);
    if (!f) return std::nullopt;
    return std::move(*f);
}

std::optional<Filter> filter_from_env() { return filter_from(env("TD_LOG")); }

std::string otlp_directives(std::optional<std::string_view> extra) {
    std::vector<std::string> parts{"info"};
    for (const auto& d : noise_directives()) parts.push_back(d);
    if (extra) {
        std::size_t start = 0;
        while (start <= extra->size()) {
            auto end = extra->find(',', start);
            if (end == std::string_view::npos) end = extra->size();
            auto piece = tdlib::text::trim_ascii_whitespace(extra->substr(start, end - start));
            if (!piece.empty()) parts.emplace_back(piece);
            start = end + 1;
        }
    }
    return join(parts);
}

Filter otlp_filter() { return Filter::parse_lenient(otlp_directives(env("TD_OTLP_EXTRA"))); }

Filter console_filter(LogProfile p) {
    if (auto f = filter_from_env()) return std::move(*f);
    if (p == LogProfile::Cli) return Filter::parse_lenient("off");
    return profile_filter(p);
}

Filter file_filter(LogProfile p) {
    if (auto f = filter_from_env()) return std::move(*f);
    return profile_filter(p);
}

}  // namespace td_observability

#include "td_webserver/api/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "api/admission.hpp"
#include "td_webserver/api/routes.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/form.hpp"

namespace td_webserver::api {
namespace {

constexpr const char* kTarget = "td_webserver::api::server";

// The desktop shell's own web-view origins (equality tests). Not known to this build: empty.
constexpr std::string_view kShellOrigins[3] = {"", "", ""};

constexpr std::string_view kLoopbackOriginPrefixes[] = {"http://localhost:", "http://127.0.0.1:", "http://[::1]:"};

// Open connections of the local API: half the descriptors the process may open, so that the
// database, the spool and the peer node keep the other half, and no more than a desktop's clients need.
std::size_t api_connection_cap() {
    constexpr std::size_t kMost = 512;
    constexpr std::size_t kLeast = 16;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMost;
    return std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 2), kLeast, kMost);
}

}  // namespace

std::uint16_t api_port_for_profile_value(std::optional<std::string_view> value) {
    constexpr std::uint16_t kDefault = 42715;
    if (!value || !tdlib::text::is_valid_utf8(*value)) return kDefault;
    if (tdlib::text::trim(*value).empty()) return kDefault;
    if (tdlib::text::eq_ignore_ascii_case(*value, "a")) return 42716;
    if (tdlib::text::eq_ignore_ascii_case(*value, "b")) return 42717;
    if (tdlib::text::eq_ignore_ascii_case(*value, "dev")) return 42718;
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : *value) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return static_cast<std::uint16_t>(42719 + hash % 22817);
}

std::uint16_t api_port_for_profile() {
    const char* v = std::getenv("TD_PROFILE");
    return api_port_for_profile_value(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::string api_base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }
std::string api_ws_url(std::uint16_t port) { return fmt::format("ws://127.0.0.1:{}/ws", port); }

bool is_allowed_origin(std::string_view origin) {
    for (auto o : kShellOrigins)
        if (!o.empty() && origin == o) return true;
    for (auto p : kLoopbackOriginPrefixes)
        if (origin.starts_with(p)) return true;
    return false;
}

void apply_cors_headers(tdlib::http::Headers& headers, const std::optional<std::string>& allowed_origin) {
    if (!allowed_origin || !tdlib::http::is_valid_header_value(*allowed_origin)) return;
    headers.set("access-control-allow-origin", *allowed_origin);
    headers.set("access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS");
    headers.set("access-control-allow-headers", "authorization, content-type");
    headers.set("vary", "origin, access-control-request-method, access-control-request-headers");
}

std::string redact_uri(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view rest = target.substr(q + 1);
    bool first = true;
    while (true) {
        auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        auto eq = piece.find('=');
        auto pairs = tdlib::url::decode_form(piece.substr(0, eq));
        const std::string name = pairs.empty() ? std::string() : pairs.front().first;
        // Credentials, and search text (clipboard content).
        if (eq != std::string_view::npos && (name == "auth" || name == "token" || name == "query")) {
            out += piece.substr(0, eq + 1);
            out += "[REDACTED]";
        } else {
            out += piece;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

boost::asio::awaitable<tdlib::http::Response> cors_middleware(tdlib::http::Request& req, const tdlib::http::Handler& next) {
    const auto origin = req.headers.get("origin");
    const bool preflight_method = req.headers.contains("access-control-request-method");
    TD_DEBUG(kTarget, "daemon cors middleware received request", {"method", req.method}, {"uri", redact_uri(req.target)},
             {"has_origin", origin.has_value()}, {"has_preflight_method", preflight_method});
    std::optional<std::string> allowed;
    if (origin && tdlib::http::is_valid_header_value(*origin) && is_allowed_origin(*origin)) allowed = std::string(*origin);
    if (req.method == "OPTIONS" && preflight_method) {
        auto res = tdlib::http::empty_response(204);
        apply_cors_headers(res.headers, allowed);
        co_return res;
    }
    auto res = co_await next(req);
    apply_cors_headers(res.headers, allowed);
    co_return res;
}

tdlib::http::Handler build_api_handler(const DaemonApiState& state) {
    tdlib::http::Router outer;
    add_documentation_routes(outer);
    outer.merge(routes::health_router(state));
    add_api_routes(outer, state);
    add_connect_route(outer, state);
    add_ws_route(outer, state);
    return tdlib::http::wrap(cors_middleware, std::move(outer).into_handler());
}

boost::asio::awaitable<std::expected<void, std::string>> start_http_server(DaemonApiState state, tdlib::async::CancellationToken shutdown,
                                                                           std::optional<std::uint16_t> port) {
    const std::uint16_t p = port.value_or(api_port_for_profile());
    auto handler = build_api_handler(state);
    auto bind = tdlib::http::Listener::bind("127.0.0.1", p);
    auto listener = co_await std::move(bind);
    if (!listener) {
        auto cause = fmt::format("cannot listen on 127.0.0.1:{}: {}", p, listener.error());
        TD_ERROR(kTarget, "daemon HTTP API cannot listen; the daemon stops", {"error", cause});
        co_return std::unexpected(std::move(cause));
    }
    TD_INFO(kTarget, "daemon HTTP API listening on 127.0.0.1", {"base_url", api_base_url(p)}, {"ws_url", api_ws_url(p)});
    tdlib::http::ServerLimits limits;
    limits.max_connections = api_connection_cap();
    // Every client comes from this machine's loopback address, the genuine ones as well as any
    // other: the cap in total is the only bound, neither a per-source count nor a per-source rate
    // of places taken at the cap (a rate would refuse the genuine client once strangers spent it).
    limits.max_connections_per_source = 0;
    limits.new_places_per_second = 0;
    // A session token proves its client: it is never cut to make room for one that has none.
    limits.proves = session_proof(state);
    auto run = tdlib::http::serve(std::move(*listener), std::move(handler), std::move(shutdown), limits);
    co_return co_await std::move(run);
}

}  // namespace td_webserver::api

// tandrel-rendezvous: the pairing rendezvous service. A sponsor device registers its dial address
// under a fresh short code, the joining device resolves the code, the sponsor consumes it. HTTPS
// only; invitations live in memory and die with the process.
//
//   tandrel-rendezvous [--listen IP:PORT] [--cert FILE --key FILE | --state-dir DIR]
//                      [--max-lifetime SECS] [--max-invitations N]
//
// Without --cert/--key the service is its own CA: with --state-dir the CA and the server key are
// kept in DIR across restarts, otherwise made at start in a private directory removed at exit.
// Either way the server certificate is reissued before it expires and the CA's path is printed.
// Log filter from TD_LOG.
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "td_rendezvous/certificates.hpp"
#include "td_rendezvous/service.hpp"
#include "tdlib/async/release_memory.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/signal.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/log/filter.hpp"
#include "tdlib/log/output.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: tandrel-rendezvous [--listen IP:PORT] [--cert FILE --key FILE | --state-dir DIR] "
    "[--max-lifetime SECS] [--max-invitations N]\n";

template <class N>
bool parse_count(std::string_view text, N& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && out > 0;
}

struct ListenAt {
    std::string ip = "127.0.0.1";
    std::uint16_t port = td_rendezvous::kDefaultPort;
};

// "IP:PORT", an IPv6 address in brackets.
std::optional<ListenAt> parse_listen(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(host), ec);
    std::uint16_t port = 0;
    const auto digits = text.substr(colon + 1);
    const auto [end, pec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec || pec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return ListenAt{addr.to_string(), port};
}

// A directory only this user can enter, removed when the program ends.
struct PrivateDir {
    fs::path path;
    ~PrivateDir() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// A directory only this user can enter, made for the throw-away CA's certificates.
std::expected<void, std::string> make_private_dir(PrivateDir& dir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? fs::path(tmp) : fs::path("/tmp")) / "tandrel-rendezvous-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::unexpected("cannot make a private directory from " + pattern);
    dir.path = pattern;  // mkdtemp made it 0700
    return {};
}

// Reissues the server certificate when due, checking every hour until stopped.
void renew_until_stopped(std::stop_token stop, std::shared_ptr<td_rendezvous::ServerCertificates> certs) {
    std::mutex mu;
    std::condition_variable_any wake;
    for (;;) {
        {
            std::unique_lock lk(mu);
            if (wake.wait_for(lk, stop, std::chrono::hours(1), [] { return false; }) || stop.stop_requested()) return;
        }
        auto renewed = certs->renew_if_due();
        if (!renewed) std::cerr << "tandrel-rendezvous: renewing the server certificate failed: " << renewed.error() << std::endl;
        else if (*renewed) std::cerr << "tandrel-rendezvous: server certificate renewed" << std::endl;
    }
}

int run(int argc, char** argv) {
    ListenAt at;
    std::string cert_file;
    std::string key_file;
    std::string state_dir;
    td_rendezvous::Limits limits;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        bool ok = has_value;
        if (args[i] == "--listen" && has_value) {
            auto parsed = parse_listen(args[++i]);
            if (!parsed) {
                std::cerr << "invalid --listen address (IP:PORT, IPv6 in brackets)\n";
                return 2;
            }
            at = *parsed;
        } else if (args[i] == "--cert" && has_value) {
            cert_file = args[++i];
        } else if (args[i] == "--key" && has_value) {
            key_file = args[++i];
        } else if (args[i] == "--state-dir" && has_value) {
            state_dir = args[++i];
        } else if (args[i] == "--max-lifetime" && has_value) {
            unsigned secs = 0;
            ok = parse_count(args[++i], secs);
            limits.lifetime = std::chrono::seconds(secs);
        } else if (args[i] == "--max-invitations" && has_value) {
            ok = parse_count(args[++i], limits.max_invitations);
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (cert_file.empty() != key_file.empty()) {
        std::cerr << "--cert and --key go together\n" << kUsage;
        return 2;
    }
    if (!cert_file.empty() && !state_dir.empty()) {
        std::cerr << "--state-dir is for the service's own CA, not with --cert/--key\n" << kUsage;
        return 2;
    }

    const char* filter = std::getenv("TD_LOG");
    auto console = std::make_shared<tdlib::log::ConsoleOutput>(
        tdlib::log::Filter::parse_lenient(filter && *filter ? filter : "info"), stderr);
    (void)tdlib::log::install({console});

    // Outlives the TLS context, whose certificate callback reads it.
    std::shared_ptr<td_rendezvous::ServerCertificates> own;
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    PrivateDir generated;
    if (!cert_file.empty()) {
        boost::system::error_code ec;
        tls->use_certificate_chain_file(cert_file, ec);
        if (!ec) tls->use_private_key_file(key_file, boost::asio::ssl::context::pem, ec);
        if (ec) {
            std::cerr << "tandrel-rendezvous: cannot use --cert/--key: " << ec.message() << "\n";
            return 1;
        }
    } else {
        auto names = td_rendezvous::certificate_names_for(at.ip);
        std::expected<std::shared_ptr<td_rendezvous::ServerCertificates>, std::string> made;
        if (!state_dir.empty()) {
            made = td_rendezvous::ServerCertificates::open_state_dir(state_dir, std::move(names));
        } else if (auto dir = make_private_dir(generated); !dir) {
            made = std::unexpected(dir.error());
        } else {
            made = td_rendezvous::ServerCertificates::generate(generated.path, std::move(names));
        }
        if (made) {
            own = std::move(*made);
            if (auto i = own->install(*tls); !i) made = std::unexpected(i.error());
        }
        if (!made) {
            std::cerr << "tandrel-rendezvous: " << made.error() << "\n";
            return 1;
        }
        std::cout << "CA certificate: " << own->ca_file().string() << std::endl;
    }
    std::jthread renewing;
    if (own) renewing = std::jthread(renew_until_stopped, own);

    tdlib::async::Runtime rt({.worker_threads = 2});
    auto listener = rt.block_on(tdlib::http::Listener::bind(at.ip, at.port));
    if (!listener) {
        std::cerr << "tandrel-rendezvous: cannot listen on " << at.ip << ":" << at.port << ": " << listener.error() << "\n";
        return 1;
    }
    const bool v6 = at.ip.find(':') != std::string::npos;
    std::cout << "listening on https://" << (v6 ? "[" + at.ip + "]" : at.ip) << ":" << listener->port() << std::endl;

    auto service = std::make_shared<td_rendezvous::Service>(limits);
    tdlib::async::CancellationToken stop;
    // The HTTP library's own limits: every client is a stranger here (there is no login), held to a
    // whole-request deadline and a small body, and made room for at the cap.
    auto serving = rt.spawn(tdlib::http::serve(std::move(*listener), td_rendezvous::http_handler(service), stop,
                                               tdlib::http::ServerLimits{}, tls));
    rt.block_on(tdlib::async::shutdown_signal());
    stop.cancel();
    auto ended = rt.block_on(serving.join());
    if (!ended || !*ended) {
        std::cerr << "tandrel-rendezvous: " << (ended ? ended->error() : ended.error().to_string()) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: a stop request during the start waits for the loop that takes it, and
    // one during the stop does not cut it short.
    tdlib::async::hold_stop_signals();
    const int status = run(argc, argv);
    tdlib::async::stop_releasing_freed_memory();
    return status;
}

// tandrel-rendezvous: the pairing rendezvous service. A sponsor device registers its dial address
// under a fresh short code, the joining device resolves the code, the sponsor consumes it. HTTPS
// only; invitations live in memory and die with the process.
//
//   tandrel-rendezvous [--listen IP:PORT] [--cert FILE --key FILE] [--max-lifetime SECS]
//                      [--max-invitations N]
//
// Without --cert/--key a CA and a server certificate for the listen address are made at start
// in a private directory (removed at exit), and the CA's path is printed. Log filter from TD_LOG.
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "td_rendezvous/certificates.hpp"
#include "td_rendezvous/service.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/signal.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/log/filter.hpp"
#include "tdlib/log/output.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: tandrel-rendezvous [--listen IP:PORT] [--cert FILE --key FILE] [--max-lifetime SECS] "
    "[--max-invitations N]\n";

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

// Generates the CA and the server certificate into `dir` and installs the latter in `tls`; the
// CA certificate's path.
std::expected<fs::path, std::string> generate(PrivateDir& dir, const std::string& ip, boost::asio::ssl::context& tls) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? fs::path(tmp) : fs::path("/tmp")) / "tandrel-rendezvous-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::unexpected("cannot make a private directory from " + pattern);
    dir.path = pattern;  // mkdtemp made it 0700
    auto ca = td_rendezvous::CertificateAuthority::create("tandrel-rendezvous CA");
    if (!ca) return std::unexpected(ca.error());
    auto server = ca->issue_server(td_rendezvous::certificate_names_for(ip));
    if (!server) return std::unexpected(server.error());
    const auto ca_file = dir.path / "ca.pem";
    if (auto w = ca->write_certificate(ca_file); !w) return std::unexpected(w.error());
    if (auto w = td_rendezvous::write_certificate(*server, dir.path / "server.pem"); !w) return std::unexpected(w.error());
    if (auto u = td_rendezvous::use_certificate(tls, *server); !u) return std::unexpected(u.error());
    return ca_file;
}

}  // namespace

int main(int argc, char** argv) {
    ListenAt at;
    std::string cert_file;
    std::string key_file;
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

    const char* filter = std::getenv("TD_LOG");
    auto console = std::make_shared<tdlib::log::ConsoleOutput>(
        tdlib::log::Filter::parse_lenient(filter && *filter ? filter : "info"), stderr);
    (void)tdlib::log::install({console});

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
        auto ca_file = generate(generated, at.ip, *tls);
        if (!ca_file) {
            std::cerr << "tandrel-rendezvous: " << ca_file.error() << "\n";
            return 1;
        }
        std::cout << "CA certificate: " << ca_file->string() << std::endl;
    }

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
    // The local API's connection limits: header and body deadlines, header size, connection cap.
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

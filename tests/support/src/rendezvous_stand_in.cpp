#include "td_test/rendezvous_stand_in.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace td_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void fail(const std::string& what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error("rendezvous stand-in: " + what + ": " + buf);
}

KeyPtr new_key() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) fail("key generation");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(cert, ext, -1) != 1) fail("certificate extension");
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when `issuer` is null).
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    CertPtr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) fail("signing");
    return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("rendezvous stand-in: cannot write " + path.string());
    const int ok = PEM_write_X509(f, cert);
    std::fclose(f);
    if (ok != 1) fail("writing the CA certificate");
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Invitation {
    std::string ticket;
    std::int64_t expires_at_ms;
    bool consumed = false;
};

struct Book {
    std::mutex mu;
    std::map<std::string, Invitation> by_code;
    std::uint64_t next = 100000;
};

StandInReply bad_request() { return {400, R"({"error":{"code":"bad_request"}})"}; }

// Runs `on_live` on the unused, unexpired invitation the request's code names (under the book's
// lock); otherwise answers why there is none.
template <class F>
StandInReply with_live(Book& book, const StandInRequest& r, F on_live) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("code") || !j["code"].is_string()) return bad_request();
    std::lock_guard lk(book.mu);
    auto it = book.by_code.find(j["code"].get<std::string>());
    if (it == book.by_code.end()) return {404, R"({"error":{"code":"not_found"}})"};
    if (it->second.consumed || it->second.expires_at_ms <= now_ms()) return {410, R"({"error":{"code":"gone"}})"};
    return on_live(it->second);
}

}  // namespace

void write_unrelated_ca(const std::filesystem::path& path) {
    auto key = new_key();
    auto cert = make_cert(key.get(), "unrelated test CA", nullptr, nullptr, true, 7);
    write_pem(path, cert.get());
}

struct RendezvousStandIn::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    asio::awaitable<void> serve(RendezvousStandIn* owner, tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
        beast::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            StandInRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
            for (const auto& h : req) seen.headers[lower(std::string(h.name_string()))] = std::string(h.value());
            const StandInReply reply = owner->reply_to(seen);
            if (reply.stall) {
                asio::steady_timer forever(io, std::chrono::hours(1));
                co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            http::response<http::string_body> res;
            res.version(req.version());
            res.result(static_cast<unsigned>(reply.status));  // any three digits, 600 included
            res.set(http::field::server, "rendezvous-stand-in");
            if (!reply.body.empty()) res.set(http::field::content_type, reply.content_type);
            res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !res.keep_alive()) break;
        }
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> accept_loop(RendezvousStandIn* owner) {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, serve(owner, std::move(socket)), asio::detached);
        }
    }
};

RendezvousStandIn::RendezvousStandIn(const std::filesystem::path& dir)
    : ca_file_(dir / "ca.pem"), impl_(std::make_unique<Impl>()) {
    auto ca_key = new_key();
    auto ca_cert = make_cert(ca_key.get(), "rendezvous stand-in test CA", nullptr, nullptr, true, 1);
    auto key = new_key();
    auto cert = make_cert(key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), false, 2);
    write_pem(ca_file_, ca_cert.get());
    SSL_CTX* ctx = impl_->tls.native_handle();
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) fail("server key");

    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(this), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

RendezvousStandIn::~RendezvousStandIn() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string RendezvousStandIn::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void RendezvousStandIn::script(const std::string& path, StandInReply reply) {
    script(path, [reply](const StandInRequest&) { return reply; });
}

void RendezvousStandIn::script(const std::string& path, std::function<StandInReply(const StandInRequest&)> handler) {
    std::lock_guard lk(mu_);
    handlers_[path] = std::move(handler);
}

void RendezvousStandIn::serve_as_service(std::chrono::milliseconds ttl) {
    auto book = std::make_shared<Book>();
    script("/v1/pairings", [book, ttl](const StandInRequest& r) {
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (!j.is_object() || !j.contains("sponsorTicket") || !j["sponsorTicket"].is_string()) return bad_request();
        std::lock_guard lk(book->mu);
        const std::string code = "TD-" + std::to_string(book->next++);
        const std::int64_t expires = now_ms() + ttl.count();
        book->by_code[code] = Invitation{j["sponsorTicket"].get<std::string>(), expires};
        return StandInReply{201, nlohmann::json{{"code", code}, {"expiresAtMs", expires}}.dump()};
    });
    script("/v1/pairings/resolve", [book](const StandInRequest& r) {
        return with_live(*book, r, [](Invitation& inv) {
            return StandInReply{200, nlohmann::json{{"sponsorTicket", inv.ticket}}.dump()};
        });
    });
    script("/v1/pairings/consume", [book](const StandInRequest& r) {
        return with_live(*book, r, [](Invitation& inv) {
            inv.consumed = true;
            return StandInReply{204, {}};
        });
    });
}

StandInReply RendezvousStandIn::reply_to(const StandInRequest& request) {
    std::function<StandInReply(const StandInRequest&)> handler;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(request);
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (auto it = handlers_.find(path); it != handlers_.end()) handler = it->second;
    }
    cv_.notify_all();
    if (!handler) return StandInReply{404, {}};
    return handler(request);
}

std::vector<StandInRequest> RendezvousStandIn::requests() {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<StandInRequest> RendezvousStandIn::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
    return requests_;
}

}  // namespace td_test

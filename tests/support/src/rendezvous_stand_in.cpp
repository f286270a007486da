/*
 * Runs an HTTPS server on a loopback port inside the test process and answers by request path. The
 * constructor makes a CA and a server certificate, writes the CA file for clients to trust, binds,
 * and starts one thread that runs all the connection coroutines. Each request read goes through
 * reply_to, which logs it, wakes wait_for and picks the handler. The test's thread and the server
 * thread share the handler table and the log, so both are used only under mu_.
 */
#include "td_test/rendezvous_stand_in.hpp"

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
#include <expected>
#include <stdexcept>
#include <thread>

#include "td_rendezvous/certificates.hpp"
#include "td_rendezvous/service.hpp"

namespace td_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

template <class T>
T made(std::expected<T, std::string> r) {
    if (!r) throw std::runtime_error("rendezvous stand-in: " + r.error());
    return std::move(*r);
}

void made(std::expected<void, std::string> r) {
    if (!r) throw std::runtime_error("rendezvous stand-in: " + r.error());
}

}  // namespace

void write_unrelated_ca(const std::filesystem::path& path) {
    made(made(td_rendezvous::CertificateAuthority::create("unrelated test CA")).write_certificate(path));
}

struct RendezvousStandIn::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Handlers run inside this coroutine on the one server thread, so a handler that blocks holds
    // up all the other connections too.
    asio::awaitable<void> serve(RendezvousStandIn* owner, tcp::socket socket) {
        // Read before the socket moves into the stream. A peer that is already gone gives an empty
        // address, not an exception.
        beast::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        const std::string peer_ip = peer_ec ? std::string() : peer.address().to_string();
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
        beast::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Kept outside the loop: a read may take in bytes past the end of one message, and these
        // begin the next request.
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            co_await bhttp::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            StandInRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body(), peer_ip};
            // Names are lowercased so that tests look them up in one spelling. Of a repeated
            // header the last value stays.
            for (const auto& h : req) seen.headers[lower(std::string(h.name_string()))] = std::string(h.value());
            const StandInReply reply = owner->reply_to(seen);
            // A stalled request is already in the log, but the client gets no byte of an answer.
            // The timer holds the connection open for an hour, or until the fixture stops the
            // io_context.
            if (reply.stall) {
                asio::steady_timer forever(io, std::chrono::hours(1));
                co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            bhttp::response<bhttp::string_body> res;
            res.version(req.version());
            res.result(static_cast<unsigned>(reply.status));  // any three digits, 600 included
            res.set(bhttp::field::server, "rendezvous-stand-in");
            if (!reply.body.empty()) res.set(bhttp::field::content_type, reply.content_type);
            res.body() = reply.body;
            // The meaning of keep-alive depends on the HTTP version, so the version is set first.
            // A client that sends "Connection: close" gets its answer, then the loop breaks and
            // TLS is shut down.
            res.keep_alive(req.keep_alive());
            // Derives Content-Length from the body, so it has to follow the assignment of the
            // body.
            res.prepare_payload();
            co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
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
    auto ca = made(td_rendezvous::CertificateAuthority::create("rendezvous stand-in test CA"));
    auto cert = made(ca.issue_server({"127.0.0.1", "localhost"}));
    // Clears a file left in the directory by an earlier run; a missing file is no error.
    std::filesystem::remove(ca_file_);
    made(ca.write_certificate(ca_file_));
    made(td_rendezvous::use_certificate(impl_->tls, cert));

    // Port 0 lets the kernel choose a free port, read back below after the bind. Once listen
    // returns, clients can connect, even if the thread has not run yet.
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Spawned before run() starts: an io_context without work returns from run() at once.
    asio::co_spawn(impl_->io, impl_->accept_loop(this), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stops the loop without finishing open connections. The join lets a running handler end first, so
// no coroutine uses this object after its members go.
RendezvousStandIn::~RendezvousStandIn() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string RendezvousStandIn::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void RendezvousStandIn::script(const std::string& path, StandInReply reply) {
    script(path, [reply](const StandInRequest&) { return reply; });
}

// Replaces an earlier handler for the same path. The path must be given without a query, since
// reply_to cuts the target at '?': "/a?x=1" looks up "/a".
void RendezvousStandIn::script(const std::string& path, std::function<StandInReply(const StandInRequest&)> handler) {
    std::lock_guard lk(mu_);
    handlers_[path] = std::move(handler);
}

// The three handlers share one Service through the shared_ptr, so what one path changes in it the
// others see. Another call installs a new Service.
void RendezvousStandIn::serve_as_service() {
    // The service's own code, answering as the program does (over this fixture's connections).
    auto service = std::make_shared<td_rendezvous::Service>();
    for (const char* path : {"/v1/pairings", "/v1/pairings/resolve", "/v1/pairings/consume"}) {
        script(path, [service](const StandInRequest& r) {
            auto reply = service->answer(r.target.substr(0, r.target.find('?')), r.body, r.peer);
            return StandInReply{static_cast<int>(reply.status), std::move(reply.body)};
        });
    }
}

// The handler is copied under the lock and run outside it, so it may itself call script() or
// requests() without deadlock. Logging comes before answering: wait_for can return before the
// client has its reply. A path without a handler is logged too and gets 404.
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

// Returns the whole log, also on timeout, so the caller has to check that it holds n requests.
std::vector<StandInRequest> RendezvousStandIn::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
    return requests_;
}

}  // namespace td_test

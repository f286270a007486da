#pragma once
// Cheap adversaries of the test's own against a peer endpoint's doors: each holds sockets from
// its source addresses, one thread per socket, and opens a socket again as soon as the endpoint
// drops it, until the attack stops. Used against a bare endpoint and against a running daemon.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "hostile_peer.hpp"
#include "td_test/loopback_prefix.hpp"

namespace hostile {

// A real ClientHello offering `alpn`, as a client would send it.
inline Bytes client_hello(const std::string& alpn) {
    auto ctx = client_context(fresh_key(), alpn);
    SSL* ssl = SSL_new(ctx->native_handle());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);
    Bytes hello(static_cast<std::size_t>(BIO_pending(out)));
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    return hello;
}

enum class Kind {
    Silent,              // connects and sends nothing
    TrickledHello,       // a ClientHello, one byte every 0.5 s
    HalfHello,           // half a ClientHello, then silence
    StalledAfterHello,   // a whole ClientHello, then silence (no handshake finished, no key named)
    RedialledAfterHello,  // a whole ClientHello, then silence, closed at 400 ms and dialled again at once
    TrickledFirstFrame,  // a whole handshake, then the opening frame one byte every 0.5 s
    StalledAfterHandshake,  // a whole handshake, then silence
    FreshKey,            // a whole handshake and opening frame under a new key each time
    Paced,               // connects, sends a ClientHello's first byte, connects anew every 0.5 s: its source's full rate
};

// Kind::Paced from every one of `sources` (one socket each), all on this thread: a socket is
// replaced by a new one every 0.5 s, whether the endpoint dropped it meanwhile or not. Each sends
// one byte, the least that gets a connection past the kernel's wait for first bytes into the door.
inline void paced_churn(const std::vector<std::string>& sources, const std::string& to, std::uint16_t port,
                        const std::atomic<bool>& stop, std::atomic<int>& opened) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const auto to_addr = asio::ip::make_address(to);
    std::vector<sockaddr_storage> from(sources.size());
    socklen_t len = 0;
    auto fill = [&len](const asio::ip::address& a, std::uint16_t p, sockaddr_storage& out) {
        const asio::ip::tcp::endpoint ep(a, p);
        std::memcpy(&out, ep.data(), ep.size());
        len = static_cast<socklen_t>(ep.size());
    };
    for (std::size_t i = 0; i < sources.size(); ++i) fill(asio::ip::make_address(sources[i]), 0, from[i]);
    sockaddr_storage dest{};
    fill(to_addr, port, dest);
    std::vector<int> fds(sources.size(), -1);
    std::vector<bool> unsent(sources.size(), false);
    // Spread over the first half second, so the rate is even from the start.
    std::vector<Clock::time_point> due(sources.size());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < due.size(); ++i) due[i] = start + 500ms * i / due.size();
    while (!stop) {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (now < due[i]) continue;
            due[i] += 500ms;
            if (fds[i] >= 0) ::close(fds[i]);
            fds[i] = ::socket(to_addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fds[i] < 0) continue;
            if (::bind(fds[i], reinterpret_cast<const sockaddr*>(&from[i]), len) != 0 ||
                (::connect(fds[i], reinterpret_cast<const sockaddr*>(&dest), len) != 0 && errno != EINPROGRESS)) {
                ::close(fds[i]);
                fds[i] = -1;
                continue;
            }
            unsent[i] = true;
            ++opened;
        }
        // Sockets the endpoint dropped are closed here too (their next one waits for its time).
        std::vector<pollfd> polled;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i] >= 0) polled.push_back({fds[i], static_cast<short>(POLLRDHUP | (unsent[i] ? POLLOUT : 0)), 0});
        if (::poll(polled.data(), polled.size(), 5) > 0) {
            for (const auto& p : polled) {
                const auto i = static_cast<std::size_t>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
                if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                    ::close(p.fd);
                    fds[i] = -1;
                } else if (p.revents & POLLOUT) {
                    const std::uint8_t record_start = 0x16;
                    unsent[i] = ::send(p.fd, &record_start, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
                }
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// One adversary's socket from `from` to `to`:`port`, offering `alpn`, opened again each time the
// endpoint drops it, until `stop`. `opened` counts the connections made, `handshaken` the TLS
// handshakes they finished.
inline void adversary(Kind kind, const std::string& from, const std::string& to, std::uint16_t port,
                      const std::string& alpn, const std::atomic<bool>& stop, std::atomic<int>& opened,
                      std::atomic<int>& handshaken) {
    using namespace std::chrono_literals;
    const auto hello_bytes = client_hello(alpn);
    const auto to_addr = asio::ip::make_address(to);
    while (!stop) {
        asio::io_context io;
        auto ctx = client_context(fresh_key(), alpn);
        asio::ssl::stream<tcp::socket> tls(io, *ctx);
        auto& sock = tls.next_layer();
        boost::system::error_code ec;
        // Close-on-exec: a program the test starts meanwhile (xclip stays on as the clipboard's
        // owner) must not keep the adversary's sockets open once it stops.
        const int made = ::socket(to_addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (made < 0) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        sock.assign(to_addr.is_v6() ? tcp::v6() : tcp::v4(), made, ec);
        sock.bind({asio::ip::make_address(from), 0}, ec);
        if (!ec) sock.connect({to_addr, port}, ec);
        if (ec) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        ++opened;
        const int fd = sock.native_handle();
        // False once the endpoint closed the socket (or `stop`), after waiting up to `ms`.
        auto still_open = [&](int ms) {
            for (int waited = 0; waited < ms && !stop; waited += 50) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    char b[512];
                    if (::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0) return false;
                }
            }
            return !stop;
        };
        auto hold = [&] {
            while (still_open(500)) {
            }
        };
        auto trickle = [&](auto send_one, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                if (!send_one(i) || !still_open(500)) return;
            hold();
        };
        switch (kind) {
            case Kind::Silent:
                hold();
                break;
            case Kind::TrickledHello:
                trickle([&](std::size_t i) { return ::send(fd, &hello_bytes[i], 1, MSG_NOSIGNAL) == 1; },
                        hello_bytes.size());
                break;
            case Kind::HalfHello:
                if (::send(fd, hello_bytes.data(), hello_bytes.size() / 2, MSG_NOSIGNAL) > 0) hold();
                break;
            case Kind::StalledAfterHello:
                if (::send(fd, hello_bytes.data(), hello_bytes.size(), MSG_NOSIGNAL) > 0) hold();
                break;
            case Kind::RedialledAfterHello:
                // Gone before a stall shows: its place never is held as long as naming may take.
                if (::send(fd, hello_bytes.data(), hello_bytes.size(), MSG_NOSIGNAL) > 0) {
                    const auto close_at = std::chrono::steady_clock::now() + 400ms;
                    for (auto now = std::chrono::steady_clock::now(); !stop && now < close_at;
                         now = std::chrono::steady_clock::now()) {
                        pollfd p{fd, POLLIN, 0};
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(close_at - now);
                        char b[512];
                        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) > 0 && ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0)
                            break;
                    }
                }
                break;
            case Kind::TrickledFirstFrame: {
                tls.handshake(asio::ssl::stream_base::client, ec);
                if (ec) break;
                ++handshaken;
                const auto first = hello();
                trickle([&](std::size_t i) { return asio::write(tls, asio::buffer(&first[i], 1), ec) == 1; },
                        first.size());
                break;
            }
            case Kind::StalledAfterHandshake:
                tls.handshake(asio::ssl::stream_base::client, ec);
                if (ec) break;
                ++handshaken;
                hold();
                break;
            case Kind::Paced:  // paced_churn's
                break;
            case Kind::FreshKey: {
                // A complete handshake under a fresh key, then whatever the endpoint does with it.
                tls.handshake(asio::ssl::stream_base::client, ec);
                if (ec) break;
                const auto first = hello();
                asio::write(tls, asio::buffer(first), ec);
                if (!ec) hold();
                break;
            }
        }
    }
}

// `per_source` adversaries of one kind from each of `sources`, running until stop() (or the end).
class Attack {
public:
    Attack(Kind kind, const std::vector<std::string>& sources, std::size_t per_source, std::string to,
           std::uint16_t port, std::string alpn)
        : to_(std::move(to)), alpn_(std::move(alpn)), sockets_(sources.size() * per_source) {
        if (kind == Kind::Paced) {
            threads_.emplace_back([this, sources, port] { paced_churn(sources, to_, port, stop_, opened_); });
            return;
        }
        for (const auto& from : sources)
            for (std::size_t k = 0; k < per_source; ++k)
                threads_.emplace_back(
                    [this, kind, from, port] { adversary(kind, from, to_, port, alpn_, stop_, opened_, handshaken_); });
    }
    ~Attack() { stop(); }
    Attack(const Attack&) = delete;
    Attack& operator=(const Attack&) = delete;

    // Connections made so far (each socket counts again when it is opened again).
    int opened() const { return opened_; }
    // TLS handshakes finished so far (by adversaries that stall after theirs).
    int handshaken() const { return handshaken_; }
    std::size_t sockets() const { return sockets_; }
    // Closes every socket and waits for the adversaries to end.
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::string to_, alpn_;
    std::size_t sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::atomic<int> handshaken_{0};
    std::vector<std::thread> threads_;
};

// Stands between a client and the endpoint as a slow link or a loaded host would: each connection
// it takes on 127.0.0.1:port() is opened to the endpoint from `from` at once, but the client's
// bytes reach the endpoint only `delay` later; from then on bytes pass both ways as they come.
class LateFirstBytes {
public:
    LateFirstBytes(std::string from, std::string to, std::uint16_t to_port, std::chrono::milliseconds delay)
        : from_(std::move(from)), to_(std::move(to)), to_port_(to_port), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        taker_ = std::thread([this] { take(); });
    }
    ~LateFirstBytes() {
        stop_ = true;
        if (taker_.joinable()) taker_.join();
        ::close(listener_);
    }
    LateFirstBytes(const LateFirstBytes&) = delete;
    LateFirstBytes& operator=(const LateFirstBytes&) = delete;

    std::uint16_t port() const { return port_; }

private:
    bool ready(int fd) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }
    void take() {
        std::vector<std::thread> passing;
        while (!stop_) {
            if (!ready(listener_)) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) passing.emplace_back([this, client] { pass(client); });
        }
        for (auto& t : passing) t.join();
    }
    void pass(int client) {
        const asio::ip::tcp::endpoint src(asio::ip::make_address(from_), 0), dst(asio::ip::make_address(to_), to_port_);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(server, src.data(), static_cast<socklen_t>(src.size())) == 0 &&
            ::connect(server, dst.data(), static_cast<socklen_t>(dst.size())) == 0) {
            std::this_thread::sleep_for(delay_);
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            std::array<char, 16384> buf{};
            while (!stop_ && ::poll(p, 2, 50) >= 0) {
                bool open = true;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!p[i].revents) continue;
                    const auto n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
                    open = n > 0 && ::send(p[1 - i].fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                }
                if (!open) break;
            }
        }
        ::close(server);
        ::close(client);
    }

    std::string from_, to_;
    std::uint16_t to_port_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread taker_;
};

// `n` sources of the test's own: 127.0.2.1 onwards (every address of 127/8 is on lo already).
inline std::vector<std::string> ipv4_sources(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("127.0.2." + std::to_string(i));
    return out;
}

// `n` more sources, from 127.1.0.1 onwards (250 to each /24), apart from those above and the
// tests' own.
inline std::vector<std::string> many_ipv4_sources(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
    return out;
}

// Addresses 1 to `n` of `prefix`.
inline std::vector<std::string> sources_in(const td_test::LoopbackPrefix& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(prefix.address(i));
    return out;
}

}  // namespace hostile

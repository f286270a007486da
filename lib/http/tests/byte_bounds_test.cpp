#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "td_test/eventually.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/time_budget.hpp"
#include "tdlib/http/http.hpp"

namespace tests_byte_bounds_test {

namespace {

using boost::asio::awaitable;
using namespace tdlib::http;
using namespace std::chrono_literals;
using td_test::http::Client;
using td_test::http::Served;
using Clock = std::chrono::steady_clock;

Router routes() {
    Router r;
    r.route("GET", "/health", [](Request&) -> awaitable<Response> { co_return text_response(200, "ok"); });
    r.route("POST", "/echo", [](Request& req) -> awaitable<Response> {
        auto body = co_await req.read_body();
        if (!body) co_return body_error_response(body.error());
        co_return text_response(200, *body);
    });
    return r;
}

ServerLimits proving_limits() {
    ServerLimits l;
    l.proves = [](const Request& r) -> std::optional<Clock::time_point> {
        if (!r.headers.contains("x-proof")) return std::nullopt;
        return Clock::time_point::max();
    };
    return l;
}

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of the first answer in `got`, 0 while there is none.
unsigned status_of(const std::string& got) {
    if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
    return static_cast<unsigned>(std::atoi(got.c_str() + 9));
}

// One element of the grammar that never ends: `head`, then `filler` over and over.
struct Element {
    const char* name;
    std::string head;
    std::string filler;
    std::set<unsigned> refusals;  // the answers that refuse it
};

const std::string kChunked = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<Element> elements() {
    const std::string get = "GET /health HTTP/1.1\r\nHost: a\r\n";
    return {
        {"request line", "GET /", "a", {414}},
        {"field name", get, "n", {431}},
        {"empty fields", get, "a:\r\n", {431}},
        {"field value", get + "X-Value: ", "v", {431}},
        {"obs-fold", get + "X-Folded: a\r\n", " b\r\n", {400, 431}},
        {"WebSocket header",
         "GET /health HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: ",
         "A",
         {431}},
        {"chunk size", kChunked, "0", {400, 413}},
        {"chunk extension", kChunked + "1;", "e", {400, 413}},
        {"trailer", kChunked + "0\r\n", "a:\r\n", {400, 413}},
    };
}

// An adversary's connection: sends the element up to `total` bytes, reading as it goes, so that an
// early answer is seen before the server closes.
struct Adversary {
    int fd = -1;
    std::string got;
    std::size_t sent = 0;
    bool closed = false;

    // Until answered or closed, or `total` sent (or the server stops reading for 2 s).
    void send_until_answered(const Element& e, std::size_t total) {
        std::string block = e.head;
        while (block.size() < 64 * 1024) block += e.filler;
        std::size_t off = 0;  // into the filler-only block after the head is out
        std::string fill;
        while (fill.size() < 64 * 1024) fill += e.filler;
        const std::string* out = &block;
        while (!closed && status_of(got) == 0 && sent < total) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!receive()) return;
                continue;
            }
            const auto n = ::send(fd, out->data() + off, out->size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return;
            }
            sent += static_cast<std::size_t>(n);
            off += static_cast<std::size_t>(n);
            if (off == out->size()) {
                out = &fill;
                off = 0;
            }
        }
    }
    // False once the connection is closed or broken.
    bool receive() {
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        closed = true;
        return false;
    }
    // Waits up to `within` for an answer or the close.
    void await_end(std::chrono::milliseconds within) {
        const auto until = Clock::now() + within;
        while (!closed && status_of(got) == 0 && Clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && !receive()) break;
        }
    }
};

// Each element of the grammar, sent without end by 12 connections at once, to strangers' and to
// proven connections: each is refused as soon as it passes its limit, the server's memory does not
// follow the bytes sent, and a genuine client is answered meanwhile.
TEST(HttpByteBounds, EveryElementOfTheGrammarIsBoundedWhereItIsRead) {
    constexpr int kAdversaries = 12;
    // 1000 times the header limit a connection: what the server kept of it would show.
    constexpr std::size_t kEach = 8u << 20;
    const ServerLimits limits = proving_limits();
    Served s(routes().into_handler(), 2, limits);
    for (const bool proven : {false, true}) {
        for (const auto& e : elements()) {
            SCOPED_TRACE(std::string(e.name) + (proven ? ", proven" : ", stranger"));
            std::vector<Adversary> adversaries(kAdversaries);
            for (auto& a : adversaries) {
                a.fd = connect_to(s.port);
                ASSERT_GE(a.fd, 0);
                if (proven) {
                    const std::string first = "GET /health HTTP/1.1\r\nHost: a\r\nX-Proof: yes\r\n\r\n";
                    ASSERT_EQ(::send(a.fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
                    char buf[512];
                    std::string answer;
                    while (!answer.ends_with("\r\n\r\nok")) {
                        const auto n = ::recv(a.fd, buf, sizeof buf, 0);
                        ASSERT_GT(n, 0);
                        answer.append(buf, static_cast<std::size_t>(n));
                    }
                    ASSERT_EQ(status_of(answer), 200u);
                }
            }
            const auto before = resident_bytes();
            std::atomic<bool> attacking{true};
            std::atomic<long long> slowest_ms{0};
            std::thread genuine([&] {
                while (attacking) {
                    const auto t0 = Clock::now();
                    Client c(s.port);
                    EXPECT_EQ(c.send("GET", "/health").body(), "ok");
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
                    slowest_ms = std::max<long long>(slowest_ms, ms);
                    std::this_thread::sleep_for(20ms);
                }
            });
            std::vector<std::thread> senders;
            for (auto& a : adversaries) senders.emplace_back([&a, &e] { a.send_until_answered(e, kEach); });
            for (auto& t : senders) t.join();
            const auto during = resident_bytes();
            attacking = false;
            genuine.join();
            EXPECT_LT(during > before ? during - before : 0, 64u << 20) << "resident growth";
            EXPECT_LT(slowest_ms.load(), std::chrono::duration_cast<std::chrono::milliseconds>(td_test::budget(1s)).count());
            for (auto& a : adversaries) {
                a.await_end(limits.header_timeout + 3s);
                EXPECT_TRUE(e.refusals.contains(status_of(a.got))) << "answered " << status_of(a.got) << " after " << a.sent << " bytes";
                EXPECT_LT(a.sent, kEach);
                ::close(a.fd);
            }
        }
    }
}

}  // namespace

}  // namespace tests_byte_bounds_test

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "td_test/eventually.hpp"
#include "td_test/grammar_elements.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/time_budget.hpp"
#include "td_test/ws_client.hpp"
#include "tdlib/async/cancel.hpp"
#include "tdlib/async/notify.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/http/websocket.hpp"
#include "tdlib/net/on_link.hpp"

namespace tests_limits_test {

namespace {

using boost::asio::awaitable;
using namespace tdlib::http;
using td_test::http::Client;
using td_test::http::Served;

// Short deadlines so that the tests see them pass; generous next to the loopback round trip.
ServerLimits short_limits() {
    ServerLimits l;
    l.header_timeout = std::chrono::milliseconds(400);
    l.idle_timeout = std::chrono::milliseconds(200);
    l.body_timeout = std::chrono::milliseconds(300);
    return l;
}

Router echo_router() {
    Router r;
    r.route("GET", "/health", [](Request&) -> awaitable<Response> { co_return text_response(200, "ok"); });
    r.route("POST", "/echo", [](Request& req) -> awaitable<Response> {
        auto body = co_await req.read_body();
        if (!body) co_return body_error_response(body.error());
        co_return text_response(200, *body);
    });
    return r;
}

// The echo routes and GET /hold, whose handler counts itself in and waits for a release.
struct Holding {
    std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<tdlib::async::Notify> release = std::make_shared<tdlib::async::Notify>();
    tdlib::async::CancellationToken ended;
    Router router() const {
        Router r = echo_router();
        r.route("GET", "/hold", [entered = entered, release = release, ended = ended](Request&) -> awaitable<Response> {
            entered->fetch_add(1);
            (void)co_await release->notified(ended);
            co_return text_response(200, "held");
        });
        return r;
    }
    // Declared after the server: lets every handler still held go when the test leaves, failed or
    // not, so that the server can stop instead of waiting on them for ever.
    struct LetGo {
        const Holding& h;
        ~LetGo() { h.ended.cancel(); }
    };
};

// A read that waits at most this long fails instead of hanging the test when the server keeps
// the connection open.
void bound_reads(Client& c) {
    timeval tv{30, 0};
    ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TEST(HttpServerLimits, SilentSlowAndDribblingClientsAreClosedAtTheirDeadlines) {
    Served s(echo_router().into_handler(), 2, short_limits());

    Client silent(s.port);
    bound_reads(silent);
    EXPECT_TRUE(silent.closed_by_peer());

    // Kept alive after an answer, then silent.
    Client kept(s.port);
    bound_reads(kept);
    EXPECT_EQ(kept.send("GET", "/health").body(), "ok");
    EXPECT_TRUE(kept.closed_by_peer());

    // A header sent a byte at a time: each byte is in time for the first-byte wait, the header
    // never is for its deadline.
    Client loris(s.port);
    bound_reads(loris);
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        bool sent = true;
        for (std::size_t i = 0; !done && sent; ++i) {
            const char b = i < head.size() ? head[i] : 'x';
            sent = loris.try_write_raw(std::string_view(&b, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_TRUE(loris.closed_by_peer());
    done = true;
    dribble.join();

    // A body that stops arriving: closed without an answer once its allowance is over.
    Client slow(s.port);
    bound_reads(slow);
    slow.write_raw("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n0123456789");
    EXPECT_TRUE(slow.closed_by_peer());
    EXPECT_EQ(slow.take_buffered(), "");

    // The same request with its whole body is answered.
    Client whole(s.port);
    EXPECT_EQ(whole.send("POST", "/echo", std::string(2000, 'b')).body(), std::string(2000, 'b'));
}

TEST(HttpServerLimits, MalformedRequestsAreAnsweredThenClosed) {
    Served s(echo_router().into_handler());
    struct Case {
        const char* name;
        std::string bytes;
        unsigned status;
    } cases[] = {
        {"bad request line", "GARBAGE\r\n\r\n", 400},
        {"bad method token", "G(T /health HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"unknown version", "GET /health HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        {"not a version", "GET /health HTTQ/1.1\r\nHost: a\r\n\r\n", 400},
        {"duplicate length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", 400},
        {"length as a list", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2, 2\r\n\r\nab", 400},
        {"length and chunked",
         "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"bad length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
        {"coding not chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nab", 400},
        {"chunked not last", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
        {"two coding fields",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"LF-only lines", "GET /health HTTP/1.1\nHost: a\n\n", 400},
        {"field without colon", "GET /health HTTP/1.1\r\nHost a\r\n\r\n", 400},
        {"request line over the limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        {"header over the limit", "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(s.port);
        bound_reads(c);
        c.write_raw(k.bytes);
        auto r = c.read();
        EXPECT_EQ(r.result_int(), k.status);
        EXPECT_FALSE(r.keep_alive());
        EXPECT_TRUE(c.closed_by_peer());
    }
    // The server still answers well-formed requests.
    EXPECT_EQ(Client(s.port).send("GET", "/health").body(), "ok");
}

// A request carrying this header proves its client.
const td_test::http::Headers kProof = {{"X-Proof", "yes"}};
ProofCheck proof_header() {
    return [](const Request& r) -> std::optional<std::chrono::steady_clock::time_point> {
        if (!r.headers.contains("x-proof")) return std::nullopt;
        return std::chrono::steady_clock::time_point::max();
    };
}

TEST(HttpServerLimits, AtTheCapTheStrangerHeldLongestMakesRoomWhateverItIsDoing) {
    struct Case {
        const char* phase;
        std::string bytes;  // sent after a first request answered on the same connection
    } cases[] = {
        {"waiting for a request", ""},
        {"in a header", "GET /health HTTP/1.1\r\nHost: 127."},
        {"in a body", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nab"},
        {"in its handler", "GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.phase);
        Holding h;
        ServerLimits l;
        l.max_connections = 3;
        l.overflow_connections = 0;
        l.proves = proof_header();
        Served s(h.router().into_handler(), 2, l);
        Holding::LetGo let_go{h};
        std::list<Client> strangers;
        for (int i = 0; i < 3; ++i) {
            strangers.emplace_back(s.port);
            bound_reads(strangers.back());
            // Answered: taken in, in this order.
            ASSERT_EQ(strangers.back().send("GET", "/health").body(), "ok");
            if (!k.bytes.empty()) strangers.back().write_raw(k.bytes);
        }
        if (std::string_view(k.phase) == "in its handler") ASSERT_TRUE(td_test::eventually([&] { return h.entered->load() == 3; }));
        Client fresh(s.port);
        bound_reads(fresh);
        EXPECT_EQ(fresh.send("GET", "/health").body(), "ok");
        EXPECT_TRUE(strangers.front().closed_by_peer());
        EXPECT_EQ(strangers.front().take_buffered(), "");
        for (int i = 0; i < 3; ++i) h.release->notify_one();
    }
}

TEST(HttpServerLimits, ProvenClientsAreNeverClosedToMakeRoomAndFindTheReserve) {
    Holding h;
    Router r = h.router();
    // Switches protocols where the server lets it: 101 and an upgrade that ends at once, else 426.
    r.route("GET", "/switch", [](Request& req) -> awaitable<Response> {
        if (!req.can_upgrade) co_return text_response(426, "no switch here");
        Response res = empty_response(101);
        res.on_upgrade = [](Upgraded) -> awaitable<void> { co_return; };
        co_return res;
    });
    ServerLimits l;
    l.max_connections = 2;
    l.overflow_connections = 1;
    l.proves = proof_header();
    Served s(std::move(r).into_handler(), 2, l);
    Holding::LetGo let_go{h};
    std::list<Client> busy;
    // The place of a connection the server closed is given back once its session has ended, which
    // its client can see after the close: a client that came in between got a 503 and tries again.
    auto hold = [&](int n) {
        for (int tries = 0;; ++tries) {
            busy.emplace_back(s.port);
            bound_reads(busy.back());
            busy.back().write("GET", "/hold", {}, kProof);
            pollfd p{busy.back().native_handle(), POLLIN, 0};
            ASSERT_TRUE(td_test::eventually([&] { return h.entered->load() >= n || ::poll(&p, 1, 0) > 0; }));
            if (h.entered->load() >= n) return;
            ASSERT_EQ(busy.back().read().result_int(), 503u);
            ASSERT_LT(tries, 100);
            busy.pop_back();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    hold(1);
    hold(2);
    // Every place proven: a stranger gets an overflow place, one answer, then the connection closes.
    {
        Client fresh(s.port);
        bound_reads(fresh);
        auto res = fresh.send("GET", "/health");
        EXPECT_EQ(res.body(), "ok");
        EXPECT_FALSE(res.keep_alive());
        EXPECT_TRUE(fresh.closed_by_peer());
    }
    // An overflow place never switches protocols (a WebSocket there would hold it for good). The
    // place of the client before is given back once its close is seen: until then a 503.
    for (int tries = 0;; ++tries) {
        Client upgrading(s.port);
        bound_reads(upgrading);
        auto res = upgrading.send("GET", "/switch", {}, {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
        if (res.result_int() == 503u && tries < 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        EXPECT_EQ(res.result_int(), 426u);
        EXPECT_TRUE(upgrading.closed_by_peer());
        break;
    }
    // The overflow places proven too: refused, and no proven client was closed for it.
    hold(3);
    Client refused(s.port);
    bound_reads(refused);
    EXPECT_EQ(refused.read().result_int(), 503u);
    for (int i = 0; i < 3; ++i) h.release->notify_one();
    for (auto& c : busy) EXPECT_EQ(c.read().body(), "held");
}

// A proof lasts as long as the session it came from: then its connection is a stranger again,
// whose place a newcomer at the cap takes, whatever it is doing, a WebSocket it switched to under
// that proof included.
TEST(HttpServerLimits, AConnectionWhoseProofEndedMakesRoomLikeAnyStranger) {
    enum class Doing { waiting, in_handler, switched };
    for (const auto doing : {Doing::waiting, Doing::in_handler, Doing::switched}) {
        SCOPED_TRACE(doing == Doing::waiting      ? "waiting for its next request"
                     : doing == Doing::in_handler ? "in its handler"
                                                  : "switched to a WebSocket");
        Holding h;
        Router r = h.router();
        // A WebSocket that reads until its stream ends.
        r.route("GET", "/ws", [](Request& req) -> awaitable<Response> {
            Response res = empty_response(101);
            res.headers.set("upgrade", "websocket");
            res.headers.set("connection", "upgrade");
            res.headers.set("sec-websocket-accept", ws::accept_key(req.headers.get("sec-websocket-key").value_or("")));
            res.on_upgrade = [](Upgraded up) -> awaitable<void> {
                auto open = ws::ServerStream::open(std::move(up));
                auto stream = co_await std::move(open);
                if (!stream) co_return;
                for (;;) {
                    auto read = stream->read();
                    auto got = co_await std::move(read);
                    if (!std::holds_alternative<ws::Message>(got)) co_return;
                }
            };
            co_return res;
        });
        ServerLimits l;
        l.max_connections = 1;
        l.overflow_connections = 0;
        // No deadline of its own ends the proven connection while the test looks.
        l.idle_timeout = std::chrono::minutes(1);
        l.header_timeout = std::chrono::minutes(1);
        l.proves = [](const Request& r) -> std::optional<std::chrono::steady_clock::time_point> {
            if (!r.headers.contains("x-proof")) return std::nullopt;
            return std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        };
        Served s(std::move(r).into_handler(), 2, l);
        Holding::LetGo let_go{h};
        Client proven(s.port);
        bound_reads(proven);
        if (doing == Doing::switched) {
            proven.write_raw(td_test::ws::upgrade_request("/ws", "X-Proof: yes\r\n"));
            ASSERT_EQ(proven.read(true).result_int(), 101u);
        } else {
            ASSERT_EQ(proven.send("GET", "/health", {}, kProof).body(), "ok");
        }
        if (doing == Doing::in_handler) {
            proven.write("GET", "/hold");
            ASSERT_TRUE(td_test::eventually([&] { return h.entered->load() == 1; }));
        }
        // Refused (503) while the proof holds; then the newcomer takes its place.
        EXPECT_TRUE(td_test::eventually(
            [&] {
                Client fresh(s.port);
                bound_reads(fresh);
                return fresh.send("GET", "/health").result_int() == 200u;
            },
            std::chrono::seconds(10)));
        EXPECT_TRUE(proven.closed_by_peer());
    }
}

TEST(HttpServerLimits, AStrangersBodyIsSmallAndDueWithItsHeaderAProvenOneMustOnlyKeepMoving) {
    ServerLimits l = short_limits();
    // A pause between two bytes of the proven trickle stays far below this on a loaded machine,
    // where the trickling thread may wait hundreds of milliseconds for a CPU.
    l.body_timeout = std::chrono::seconds(2);
    l.proves = proof_header();
    Served s(echo_router().into_handler(), 2, l);
    const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 60\r\n";
    // 60 bytes, one every 20 ms: 1.2 s in all, three times the request's deadline, never a
    // pause as long as the body's.
    auto trickled = [&](const std::string& fields) {
        Client c(s.port);
        bound_reads(c);
        c.write_raw(head + fields + "\r\n");
        std::atomic<bool> stop{false};
        std::thread dribble([&] {
            for (int i = 0; i < 60 && !stop && c.try_write_raw("x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        std::string got;
        try {
            got = c.read().body();
        } catch (const std::exception&) {
        }
        stop = true;
        dribble.join();
        return got;
    };
    EXPECT_EQ(trickled(""), "") << "a stranger's trickled body outlives its request's deadline";
    EXPECT_EQ(trickled("X-Proof: yes\r\n"), std::string(60, 'x'));

    // A proven body that stops arriving is cut without an answer.
    Client stalled(s.port);
    bound_reads(stalled);
    stalled.write_raw(head + "X-Proof: yes\r\n\r\nxyz");
    EXPECT_TRUE(stalled.closed_by_peer());
    EXPECT_EQ(stalled.take_buffered(), "");

    // Over the strangers' cap, under the route's: refused to a stranger only.
    const std::string big(l.stranger_body_limit + 1, 'b');
    EXPECT_EQ(Client(s.port).send("POST", "/echo", big).result_int(), 413u);
    EXPECT_EQ(Client(s.port).send("POST", "/echo", big, kProof).body(), big);
}

// A connection with a receive buffer of 1 KiB that asks for `target` and reads nothing.
int never_reading(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
}

TEST(HttpServerLimits, StalledAnswersMakeRoomAtOnceAndAreCutAtTheWriteDeadline) {
    // 16 MiB written from where it lies; each answer's hold on it shows while it is written.
    static const std::string big(16u << 20, 'b');
    auto held = std::make_shared<std::atomic<int>>(0);
    Router r = echo_router();
    r.route("GET", "/big", [held](Request&) -> awaitable<Response> {
        held->fetch_add(1);
        auto owner = std::shared_ptr<const void>(nullptr, [held](const void*) { held->fetch_sub(1); });
        co_return bytes_response(200, "application/octet-stream", HeldBody{std::move(owner), big});
    });
    ServerLimits l;
    l.max_connections = 4;
    l.overflow_connections = 0;
    Served s(std::move(r).into_handler(), 2, l);

    std::vector<int> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(never_reading(s.port, "/big"));
    ASSERT_TRUE(td_test::eventually([&] { return held->load() == 4; }, std::chrono::seconds(10)));
    // Every place taken by an answer no one reads: a newcomer takes the oldest one's at once,
    // well before the write deadline.
    {
        Client fresh(s.port);
        timeval tv{1, 0};
        ::setsockopt(fresh.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(fresh.send("GET", "/health").body(), "ok");
    }
    EXPECT_TRUE(td_test::eventually([&] { return held->load() == 3; }, std::chrono::seconds(1)));
    // The write deadline (5 s) ends every answer that does not move.
    EXPECT_TRUE(td_test::eventually([&] { return held->load() == 0; }, std::chrono::seconds(15)));
    for (int fd : readers) ::close(fd);
}


// The local API's clients all share one address: with no share per source (0) and no rate (0),
// one address may hold every place, and each of its newcomers takes the place of its stranger that
// has held one longest instead of being refused.
TEST(HttpServerLimits, AShareAndARateOfZeroLetOneAddressTakeEveryPlaceAgainAndAgain) {
    ServerLimits l;
    l.max_connections = 3;
    l.overflow_connections = 0;
    l.max_connections_per_source = 0;
    l.new_places_per_second = 0;
    Served s(echo_router().into_handler(), 2, l);
    std::list<Client> clients;
    // Past the default burst of new places too.
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back(s.port);
        bound_reads(clients.back());
        ASSERT_EQ(clients.back().send("GET", "/health").body(), "ok") << "newcomer " << i;
    }
    EXPECT_TRUE(clients.front().closed_by_peer());
}

// A connection from `from` that asks for GET /health at [`to`]:`port` and is then kept open in
// `held`; the answer's status (503 when refused), or 0.
unsigned health_from(const std::string& from, const std::string& to, std::uint16_t port, std::vector<int>& held) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    held.push_back(fd);
    sockaddr_in6 a{}, b{};
    a.sin6_family = b.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from.c_str(), &a.sin6_addr);
    ::inet_pton(AF_INET6, to.c_str(), &b.sin6_addr);
    b.sin6_port = htons(port);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0)
        return 0;
    const std::string req = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.starts_with("HTTP/1.1 ") ? static_cast<unsigned>(std::atoi(got.c_str() + 9)) : 0;
}

// IPv6 addresses of the test's own on lo ("fd7c:<pid>:<site>:<net>::1"), taken back at the end.
struct LoopbackAddresses {
    std::vector<std::string> added;
    bool ok = true;
    std::string add(unsigned site, unsigned net) {
        char text[64];
        std::snprintf(text, sizeof text, "fd7c:%x:%x:%x::1", static_cast<unsigned>(::getpid()) & 0xffff, site, net);
        ok = ok && std::system(("ip -6 addr add " + std::string(text) + "/128 dev lo nodad 2>/dev/null").c_str()) == 0;
        if (ok) added.push_back(text);
        return text;
    }
    ~LoopbackAddresses() {
        for (const auto& a : added) (void)std::system(("ip -6 addr del " + a + "/128 dev lo 2>/dev/null").c_str());
    }
};

TEST(HttpServerLimits, OffLinkIPv6SourcesAreCountedByTheir64AndShareTheir56And48) {
    LoopbackAddresses lo;
    const std::string server = lo.add(0xff, 0);
    // /64s 0x100-0x1ff make up one /56, 0x200-0x2ff the next, all of /48 1.
    std::map<unsigned, std::string> from;
    for (unsigned net : {0x100u, 0x101u, 0x102u, 0x200u, 0x201u, 0x300u}) from[net] = lo.add(1, net);
    const std::string other48 = lo.add(2, 0x100);
    if (!lo.ok) GTEST_FAIL() << "cannot give IPv6 addresses to lo here";
    ServerLimits l;
    l.max_connections_per_source = 2;
    l.max_connections_per_56 = 3;
    l.max_connections_per_48 = 5;
    // Nothing here is on a directly attached network: these addresses count off-link.
    l.on_link = std::make_shared<tdlib::net::OnLinkTable>(
        [] { return std::optional<std::vector<tdlib::net::OnLinkTable::Route>>(std::in_place); });
    Served s(echo_router().into_handler(), 2, l, server);
    std::vector<int> held;
    struct Step {
        unsigned net;
        unsigned status;
        const char* why;
    } steps[] = {
        {0x100, 200, "first of its /64"},   {0x100, 200, "its /64's share"},
        {0x100, 503, "past its /64's share"}, {0x101, 200, "another /64: its /56's share"},
        {0x102, 503, "past its /56's share"}, {0x200, 200, "another /56"},
        {0x200, 200, "the /48's share"},      {0x201, 503, "past its /48's share"},
        {0x300, 503, "past its /48's share"},
    };
    for (const auto& step : steps)
        EXPECT_EQ(health_from(from[step.net], server, s.port, held), step.status) << std::hex << step.net << ": " << step.why;
    EXPECT_EQ(health_from(other48, server, s.port, held), 200u) << "another /48";
    for (int fd : held) ::close(fd);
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

using Element = td_test::GrammarElement;
std::vector<Element> elements() { return td_test::grammar_elements("/health", "/echo"); }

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
        const auto until = std::chrono::steady_clock::now() + within;
        while (!closed && status_of(got) == 0 && std::chrono::steady_clock::now() < until) {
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
    ServerLimits limits;
    limits.proves = proof_header();
    Served s(echo_router().into_handler(), 2, limits);
    for (const bool proven : {false, true}) {
        for (const auto& e : elements()) {
            if (proven && e.strangers_only) continue;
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
                    const auto t0 = std::chrono::steady_clock::now();
                    Client c(s.port);
                    EXPECT_EQ(c.send("GET", "/health").body(), "ok");
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
                    slowest_ms = std::max<long long>(slowest_ms, ms);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            std::vector<std::thread> senders;
            for (auto& a : adversaries) senders.emplace_back([&a, &e] { a.send_until_answered(e, kEach); });
            for (auto& t : senders) t.join();
            const auto during = resident_bytes();
            attacking = false;
            genuine.join();
            EXPECT_LT(during > before ? during - before : 0, 64u << 20) << "resident growth";
            EXPECT_LT(slowest_ms.load(), std::chrono::duration_cast<std::chrono::milliseconds>(td_test::budget(std::chrono::seconds(1))).count());
            for (auto& a : adversaries) {
                a.await_end(limits.header_timeout + std::chrono::seconds(3));
                EXPECT_TRUE(e.refusals.contains(status_of(a.got))) << "answered " << status_of(a.got) << " after " << a.sent << " bytes";
                EXPECT_LT(a.sent, kEach);
                ::close(a.fd);
            }
        }
    }
}

}  // namespace

}  // namespace tests_limits_test

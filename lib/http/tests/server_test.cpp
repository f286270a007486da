/*
 * Runs an HTTP server in-process and checks, over real loopback connections, how it routes,
 * layers, frames and shuts down. A test builds a Router, turns it into one Handler that a Served
 * runs on a port of its own, and then talks to that port through a blocking Client. Handlers run
 * on the server's side while assertions run on the test thread, so what both touch is atomic,
 * shared by pointer or read after the answer has arrived. Objects captured by reference are
 * declared before the Served, so they are destroyed after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/notify.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/http/http.hpp"

namespace tests_server_test {

namespace {

using boost::asio::awaitable;
using namespace tdlib::http;
using td_test::http::Client;
using td_test::http::Served;

// The body is captured by value because the handler outlives this call. The coroutine reads it
// through the lambda object, so the Handler must stay alive until the coroutine has finished.
Handler text(std::string body) {
    return [body](Request&) -> awaitable<Response> { co_return text_response(200, body); };
}

Handler echo_param(std::string name) {
    return [name](Request& r) -> awaitable<Response> { co_return text_response(200, name + "=" + std::string(*r.param(name))); };
}

// Patterns with a parameter or wildcard are registered before the static paths they overlap, so
// the cases below also show that a static segment wins whatever the order of registration.
Router table_router() {
    Router r;
    r.route("GET", "/entries/:id", echo_param("id"))
        .route("DELETE", "/entries/:id", text("deleted"))
        .route("POST", "/entries/clear", text("cleared"))
        .route("GET", "/health", text("ok"))
        .route("GET", "/files/*path", echo_param("path"))
        .route("GET", "/files/index", text("index"))
        .route("POST", "/entries/:id/pin", [](Request&) -> awaitable<Response> { co_return empty_response(204); });
    return r;
}

TEST(HttpRouter, TableThroughRealHttp) {
    Served s(table_router().into_handler());
    Client c(s.port);
    struct Case {
        std::string method, target;
        unsigned status;
        std::string body, allow;
    } cases[] = {
        {"GET", "/entries/abc", 200, "id=abc", ""},
        {"GET", "/entries/a%20b", 200, "id=a b", ""},
        {"GET", "/entries/clear", 405, "", "POST"},  // the static segment wins
        {"POST", "/entries/clear", 200, "cleared", ""},
        {"PUT", "/entries/abc", 405, "", "GET,HEAD,DELETE"},
        {"GET", "/entries/%FF", 400, "Invalid URL: ", ""},
        {"GET", "/entries", 404, "", ""},
        {"GET", "/entries/", 404, "", ""},
        {"GET", "/health/", 404, "", ""},
        {"GET", "/nowhere", 404, "", ""},
        {"GET", "/files/", 200, "path=", ""},
        {"GET", "/files/a/b%20c.js", 200, "path=a/b c.js", ""},
        {"GET", "/files/index", 200, "index", ""},
        {"GET", "/files", 404, "", ""},
    };
    // All cases share one connection, so an answer framed wrongly would also upset the cases after
    // it.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.method + " " + k.target);
        auto r = c.send(k.method, k.target);
        EXPECT_EQ(r.result_int(), k.status);
        // The text after the prefix is the decoder's own detail, so a 400 is compared by its start
        // and the other statuses by their whole body.
        if (k.status == 400) {
            EXPECT_TRUE(r.body().starts_with(k.body)) << r.body();
            EXPECT_EQ(r["Content-Type"], kTextContentType);
        } else {
            EXPECT_EQ(r.body(), k.body);
        }
        EXPECT_EQ(std::string(r["Allow"]), k.allow);
    }
    // HEAD answers as GET without the body, with the GET's length.
    c.write("HEAD", "/entries/abc");
    // The answer to a HEAD announces a length but brings no body, so the reader must be told not
    // to wait for one. The length 6 is that of "id=abc", which the GET would have sent.
    auto head = c.read(true);
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(head["Content-Length"], "6");
    EXPECT_EQ(c.send("GET", "/health").body(), "ok");  // nothing of a body was left on the wire
    // A 204 carries neither a body nor a length, and the connection goes on.
    auto none = c.send("POST", "/entries/abc/pin");
    EXPECT_EQ(none.result_int(), 204u);
    EXPECT_EQ(none.count("Content-Length"), 0u);
    EXPECT_EQ(c.send("GET", "/health").body(), "ok");
}

TEST(HttpRouter, LayersRunOnlyForTheirRoutersPathsAndBeforeTheRouterAnswers) {
    std::atomic<int> inner_calls{0}, outer_calls{0};
    Router api;
    // Without the key the layer answers 401 itself and never calls next, so the router behind it
    // gets no chance to answer 405 or 400.
    api.route("GET", "/api/:id", echo_param("id")).layer([&](Request& req, const Handler& next) -> awaitable<Response> {
        ++inner_calls;
        if (!req.headers.contains("x-key")) co_return text_response(401, "no key");
        // Marks the request so that a handler can tell whether this layer ran. The /open handler
        // looks for the mark and must not find it, even after the two routers are merged.
        req.set_extension<int>(7);
        co_return co_await next(req);
    });
    Router outer;
    outer.route("GET", "/open", [](Request& req) -> awaitable<Response> {
        co_return text_response(200, req.extension<int>() ? "layered" : "open");
    });
    outer.merge(std::move(api));
    // Wrapping the finished handler, rather than adding a layer to a router, puts this code around
    // every request, including those that match no route.
    auto handler = wrap(
        [&](Request& req, const Handler& next) -> awaitable<Response> {
            ++outer_calls;
            auto res = co_await next(req);
            res.headers.set("x-wrapped", "1");
            co_return res;
        },
        std::move(outer).into_handler());
    Served s(handler);
    Client c(s.port);

    EXPECT_EQ(c.send("GET", "/open").body(), "open");
    EXPECT_EQ(inner_calls, 0);
    EXPECT_EQ(c.send("POST", "/api/1").result_int(), 401u);  // the layer comes before the 405
    EXPECT_EQ(c.send("GET", "/api/%FF").result_int(), 401u);  // and before the 400
    EXPECT_EQ(c.send("POST", "/api/1", "", {{"x-key", "k"}}).result_int(), 405u);
    EXPECT_EQ(c.send("GET", "/api/%FF", "", {{"x-key", "k"}}).result_int(), 400u);
    EXPECT_EQ(c.send("GET", "/api/2", "", {{"x-key", "k"}}).body(), "id=2");
    // Five requests matched /api/:id, two without the key and three with it. The layer counts
    // itself before it checks the key, so the refused ones are included.
    EXPECT_EQ(inner_calls, 5);
    auto miss = c.send("GET", "/api");
    // "/api" lacks the segment that ":id" needs, so it is outside the inner router's paths and its
    // layer stays at five calls.
    EXPECT_EQ(miss.result_int(), 404u);
    EXPECT_EQ(miss["x-wrapped"], "1");  // the wrapper sees the 404 too
    EXPECT_EQ(inner_calls, 5);
    // One request to /open, five to /api/:id and the miss on /api make seven.
    EXPECT_EQ(outer_calls, 7);
}

// A dropped handler frees what its routes and layers hold (a daemon that stops must not keep
// its API's state alive through the router).
TEST(HttpRouter, DroppingTheHandlerFreesItsRoutesAndLayers) {
    auto route_state = std::make_shared<int>(1);
    auto layer_state = std::make_shared<int>(2);
    // Weak pointers watch the two states without keeping them alive.
    std::weak_ptr<int> route_seen = route_state, layer_seen = layer_state;
    {
        Router r;
        r.route("GET", "/a/:id", [route_state](Request&) -> awaitable<Response> { co_return text_response(200, "a"); })
            .route("POST", "/a/:id", text("posted"))
            .layer([layer_state](Request& req, const Handler& next) -> awaitable<Response> { co_return co_await next(req); });
        // From here on the closures inside the router hold the last strong references. Without
        // these resets the checks after the block would fail however well the handler cleaned up.
        route_state.reset();
        layer_state.reset();
        Served s(std::move(r).into_handler());
        EXPECT_EQ(Client(s.port).send("GET", "/a/1").body(), "a");
    }
    // Leaving the block has destroyed the server and the router, so a state still alive here would
    // be held by something that outlived both.
    EXPECT_TRUE(route_seen.expired());
    EXPECT_TRUE(layer_seen.expired());
}

TEST(HttpServer, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
    Router r;
    // The delay gives the later requests time to overtake this one if the server answered them as
    // soon as they were ready.
    r.route("GET", "/slow", [](Request&) -> awaitable<Response> {
        co_await tdlib::async::sleep(std::chrono::milliseconds(50));
        co_return text_response(200, "slow");
    });
    r.route("GET", "/fast", text("fast"));
    r.route("GET", "/peer", [](Request& req) -> awaitable<Response> {
        co_return text_response(200, req.peer ? req.peer->ip + ":" + std::to_string(req.peer->port) : "none");
    });
    Served s(std::move(r).into_handler());
    Client c(s.port);
    // All three requests go out in one write before any answer is read, so the server must keep
    // the bytes that follow the first request and parse them later.
    c.write_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\nGET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().body(), "slow");
    EXPECT_EQ(c.read().body(), "fast");
    auto peer = c.read();
    EXPECT_EQ(peer.body(), "127.0.0.1:" + std::to_string(c.local_endpoint().port));
    EXPECT_TRUE(peer.keep_alive());
}

TEST(HttpServer, HeaderValuesThatCouldSplitTheAnswerAreNeverSent) {
    // The expected verdict is worked out from the value: valid unless it holds CR, LF, DEL or the
    // byte 0xC3, which begins the accented letter in UTF-8. "a\tb c~" has none of them, so tab,
    // space and tilde pass, while "x\ny" is refused.
    for (const std::string v : {"text/plain", "a\tb c~", "x\r\nSet-Cookie: a=b", "x\ny", "x\x7f", "caf\xC3\xA9"})
        EXPECT_EQ(is_valid_header_value(v), v.find_first_of("\r\n\x7f\xC3") == std::string::npos) << v;
    Router r;
    // The three routes bring a bad value in by different ways: the content type of an owned body,
    // that of a held body, and a header set directly.
    r.route("GET", "/typed", [](Request&) -> awaitable<Response> { co_return bytes_response(200, "a\r\nX-Evil: 1", "b"); });
    r.route("GET", "/typed-held", [](Request&) -> awaitable<Response> {
        auto bytes = std::make_shared<const std::string>("b");
        co_return bytes_response(200, "a\r\nX-Evil: 1", HeldBody{bytes, *bytes});
    });
    r.route("GET", "/raw", [](Request&) -> awaitable<Response> {
        auto res = text_response(200, "body");
        res.headers.set("X-Echo", "a\nX-Evil: 1");
        co_return res;
    });
    Served s(std::move(r).into_handler());
    Client c(s.port);
    for (const char* path : {"/typed", "/typed-held", "/raw"}) {
        auto res = c.send("GET", path);
        // The handlers asked for 200. The bad value turns the whole answer into a 500 instead of
        // just dropping the header.
        EXPECT_EQ(res.result_int(), 500u) << path;
        EXPECT_EQ(res["Content-Type"], kTextContentType);
        EXPECT_TRUE(res.body().starts_with("Failed to build the response: invalid value for header ")) << res.body();
        EXPECT_FALSE(res.has("X-Evil"));
    }
}

TEST(HttpServer, HeldBodiesAreSentFromTheirHolderUntilTheWriteIsOver) {
    std::string pattern(3u << 20, '\0');
    // The pattern repeats every 251 bytes, a prime, so a block of a power-of-two size that is
    // lost, repeated or misplaced shows up as a mismatch.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 % 251);
    std::vector<std::weak_ptr<const std::string>> holders;
    Router r;
    r.route("GET", "/held", [&](Request&) -> awaitable<Response> {
        auto bytes = std::make_shared<const std::string>(pattern);
        // Keeps a weak reference to each answer's string, so that the test can see when the server
        // lets go of it.
        holders.push_back(bytes);
        co_return bytes_response(200, "application/octet-stream", HeldBody{bytes, *bytes});
    });
    Served s(std::move(r).into_handler());
    Client c(s.port);
    auto res = c.send("GET", "/held");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res["Content-Type"], "application/octet-stream");
    // Compared as a bool so that a failure does not print two strings of 3 MiB.
    EXPECT_TRUE(res.body() == pattern);
    c.write("HEAD", "/held");
    auto head = c.read(true);
    EXPECT_EQ(head["Content-Length"], std::to_string(pattern.size()));
    EXPECT_EQ(c.send("GET", "/held").body().size(), pattern.size()) << "nothing of the HEAD's body was sent";
    // GET, HEAD and GET: the HEAD ran the handler too, and its string was created although none of
    // it was sent.
    ASSERT_EQ(holders.size(), 3u);
    // The third holder is left out because the client can have the whole body before the server
    // has released it.
    EXPECT_TRUE(holders[0].expired() && holders[1].expired()) << "each answer lets its holder go once written";
}

TEST(HttpServer, BodiesAreReadOnDemandUnderTheRoutesCap) {
    std::atomic<int> reads{0};
    Router r;
    auto echo = [&](Request& req) -> awaitable<Response> {
        ++reads;
        // The body is read here, not before the handler runs, so a body over the cap or badly
        // framed arrives as an error value that the handler turns into a response.
        auto body = co_await req.read_body();
        if (!body) co_return body_error_response(body.error());
        co_return text_response(200, "got " + std::to_string(body->size()));
    };
    // The last argument caps the body at 16 bytes for /small, while /big keeps the default cap.
    r.route("POST", "/small", echo, 16).route("POST", "/big", echo).route("POST", "/ignore", text("ignored"));
    // Clients that proved themselves: a stranger's body has a smaller cap of its own.
    ServerLimits l;
    l.proves = [](const Request&) { return std::optional(std::chrono::steady_clock::time_point::max()); };
    Served s(std::move(r).into_handler(), 2, l);

    {
        Client c(s.port);
        // Exactly 16 bytes pass, so the cap is inclusive.
        EXPECT_EQ(c.send("POST", "/small", std::string(16, 'x')).body(), "got 16");
        // Chunked under and over the cap.
        c.write_raw("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
        EXPECT_EQ(c.read().body(), "got 5");
        // Each chunk is below the cap, but 8 + 9 = 17 is over 16: the running total counts, not
        // the size of a chunk.
        c.write_raw("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n123456789\r\n0\r\n\r\n");
        auto over = c.read();
        EXPECT_EQ(over.result_int(), 413u);
        EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
        EXPECT_FALSE(over.keep_alive());
    }
    {
        // Over the default 2 MiB by Content-Length: refused from the header alone, nothing sent.
        Client c(s.port);
        // One byte more than 2 * 1024 * 1024 = 2097152. The request for exactly that size further
        // down is accepted.
        c.write_raw("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n");
        auto r413 = c.read();
        EXPECT_EQ(r413.result_int(), 413u);
        EXPECT_EQ(r413.body(), "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(r413["Content-Type"], kTextContentType);
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        Client c(s.port);
        EXPECT_EQ(c.send("POST", "/big", std::string(kDefaultBodyLimit, 'y')).body(), "got 2097152");
        // A body nobody read closes the connection after the answer.
        auto ignored = c.send("POST", "/ignore", "abc");
        EXPECT_EQ(ignored.body(), "ignored");
        EXPECT_FALSE(ignored.keep_alive());
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        // A body cut short is a 400.
        Client c(s.port);
        // "zz" is not a hexadecimal chunk size, so the read fails on the framing and not on the
        // cap, which gives 400 instead of 413.
        c.write_raw("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
        auto bad = c.read();
        EXPECT_EQ(bad.result_int(), 400u);
        EXPECT_TRUE(bad.body().starts_with("Failed to buffer the request body: ")) << bad.body();
    }
}

TEST(HttpServer, GracefulStopFinishesRequestsInProgressAndClosesIdleConnections) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<tdlib::async::Notify>();
    Router r;
    // The handler reports that it was entered and then waits, which lets the test hold a request
    // in progress for as long as it needs.
    r.route("GET", "/slow", [entered, release](Request&) -> awaitable<Response> {
        entered->store(true);
        co_await release->notified();
        co_return text_response(200, "finished");
    });
    r.route("GET", "/fast", text("fast"));
    Served s(std::move(r).into_handler());

    Client idle(s.port);
    // A completed exchange makes this a kept-alive connection between two requests, the kind a
    // stop should close at once.
    EXPECT_EQ(idle.send("GET", "/fast").body(), "fast");
    Client busy(s.port);
    busy.write("GET", "/slow");
    while (!entered->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Must come after the wait for the handler: cancelled earlier, the stop could find the request
    // not yet begun.
    s.stop.cancel();
    EXPECT_TRUE(idle.closed_by_peer());
    // The listener is gone: new connections are refused.
    bool refused = false;
    // The listener closes at some moment after the cancel, so connecting is retried, up to 200
    // times with 5 ms between, until it is refused. Other errors do not count as a refusal.
    for (int i = 0; i < 200 && !refused; ++i) {
        try {
            Client late(s.port);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (const boost::system::system_error& e) {
            refused = e.code() == boost::asio::error::connection_refused;
        }
    }
    EXPECT_TRUE(refused);
    // The server task must still be waiting for the held request. Only after the release below can
    // it answer and end.
    EXPECT_FALSE(s.task.is_finished());
    release->notify_one();
    auto done = busy.read();
    EXPECT_EQ(done.body(), "finished");
    EXPECT_FALSE(done.keep_alive());
    auto r2 = s.rt.block_on(s.task.join());
    // Two results are nested: the outer one tells whether the task itself ended normally, the
    // inner one is what the server returned.
    ASSERT_TRUE(r2.has_value());
    EXPECT_TRUE(r2->has_value());
}

TEST(HttpServer, BindFailureIsReturned) {
    Served s(table_router().into_handler());
    tdlib::async::Runtime rt;
    // The first server still holds the port, so this bind must fail, and as a returned value
    // rather than an exception.
    auto second = rt.block_on(Listener::bind("127.0.0.1", s.port));
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
}

}  // namespace

}  // namespace tests_server_test

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "td_test/http_served.hpp"
#include "td_test/ws_client.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/http/websocket.hpp"

namespace tests_websocket_test {

namespace {

using boost::asio::awaitable;
using namespace tdlib::http;
using td_test::http::Served;
using td_test::ws::frame;
using namespace std::chrono_literals;

// What the server side saw, in order: "text:<data>", "binary:<n>", "pong", "ended", "failed:<error>".
// The server pings before it echoes "ping me".
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> items;
    void push(std::string s) {
        {
            std::lock_guard lk(mu);
            items.push_back(std::move(s));
        }
        cv.notify_all();
    }
    std::string next(std::chrono::milliseconds within = 60s) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, within, [&] { return !items.empty(); })) return "timeout";
        auto s = std::move(items.front());
        items.pop_front();
        return s;
    }
};

// An echo server: each text message comes back; the stream ends at the first non-message.
Handler echo_ws(std::shared_ptr<Seen> seen, ws::Limits limits = {}) {
    return [seen, limits](Request& req) -> awaitable<Response> {
        Response res = empty_response(101);
        res.headers.set("upgrade", "websocket");
        res.headers.set("connection", "upgrade");
        res.headers.set("sec-websocket-accept", ws::accept_key(*req.headers.get("sec-websocket-key")));
        res.on_upgrade = [seen, limits](Upgraded up) -> awaitable<void> {
            std::function<void()> on_pong = [seen] { seen->push("pong"); };
            auto open = ws::ServerStream::open(std::move(up), limits, std::move(on_pong));
            auto opened = co_await std::move(open);
            if (!opened) {
                seen->push("open failed: " + opened.error());
                co_return;
            }
            auto stream = *opened;
            for (;;) {
                auto r = co_await stream.read();
                if (auto* m = std::get_if<ws::Message>(&r)) {
                    if (m->text) {
                        seen->push("text:" + m->data.substr(0, 64));
                        if (m->data == "ping me") {
                            auto ping = stream.ping();
                            (void)co_await std::move(ping);
                        }
                        auto echo = stream.write_text(m->data);
                        (void)co_await std::move(echo);
                    } else {
                        seen->push("binary:" + std::to_string(m->data.size()));
                    }
                    continue;
                }
                if (std::holds_alternative<ws::Ended>(r)) seen->push("ended");
                if (auto* f = std::get_if<ws::Failed>(&r)) seen->push("failed:" + f->error);
                co_return;
            }
        };
        co_return res;
    };
}

TEST(WebSocket, HandshakeLeftoverPingPongAndEcho) {
    auto seen = std::make_shared<Seen>();
    Router r;
    r.route("GET", "/ws", echo_ws(seen));
    Served s(std::move(r).into_handler());

    // RFC 6455's example key and answer.
    EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    // A frame sent in the same write as the upgrade request is not lost.
    td_test::http::Client raw(s.port);
    raw.write_raw(td_test::ws::upgrade_request("/ws") + frame(0x1, "early"));
    auto reply = raw.read();
    EXPECT_EQ(reply.result_int(), 101u);
    EXPECT_EQ(reply["Sec-WebSocket-Accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(seen->next(), "text:early");

    td_test::ws::Client c(s.port);
    bool got_pong = false;
    c.on_control([&](auto kind) { got_pong |= kind == td_test::ws::Control::pong; });
    c.ping();  // answered by the protocol layer
    c.send_text("hello");
    EXPECT_EQ(c.read(), "hello");
    EXPECT_TRUE(got_pong);
    EXPECT_EQ(seen->next(), "text:hello");
    // A pong that answers no ping of the server's is not reported; one answering its ping is.
    c.pong();
    c.send_binary("xyz");
    EXPECT_EQ(seen->next(), "binary:3");
    c.send_text("ping me");
    EXPECT_EQ(c.read(), "ping me");  // the client answers the ping while it reads
    EXPECT_EQ(seen->next(), "text:ping me");
    c.send_text("after");
    EXPECT_EQ(seen->next(), "pong");
    EXPECT_EQ(seen->next(), "text:after");
    c.close();
    EXPECT_EQ(seen->next(), "ended");
}

// One task reads while another pings, as the API's heartbeat does: every step of both runs on the
// stream's strand, never beside the other on a second thread (ThreadSanitizer tells; without it a
// clash shows as a lost or garbled message, or worse).
TEST(WebSocket, ReadsAndPingsOfTwoTasksShareTheStream) {
    constexpr int kTexts = 300;
    auto seen = std::make_shared<Seen>();
    Router r;
    r.route("GET", "/ws", [seen](Request& req) -> awaitable<Response> {
        Response res = empty_response(101);
        res.headers.set("upgrade", "websocket");
        res.headers.set("connection", "upgrade");
        res.headers.set("sec-websocket-accept", ws::accept_key(*req.headers.get("sec-websocket-key")));
        res.on_upgrade = [seen](Upgraded up) -> awaitable<void> {
            auto open = ws::ServerStream::open(std::move(up), {}, nullptr);
            auto opened = co_await std::move(open);
            if (!opened) {
                seen->push("open failed: " + opened.error());
                co_return;
            }
            auto stream = *opened;
            auto pings = [](ws::ServerStream s) -> awaitable<void> {
                for (int i = 0; i < kTexts; ++i) {
                    auto ping = s.ping();
                    if (!co_await std::move(ping)) co_return;
                }
            };
            auto ex = co_await boost::asio::this_coro::executor;
            auto pinger = tdlib::async::spawn(ex, pings(stream));
            int texts = 0;
            for (;;) {
                auto read = stream.read();
                auto got = co_await std::move(read);
                auto* m = std::get_if<ws::Message>(&got);
                if (m == nullptr || m->data == "done") break;
                texts += m->data == "text " + std::to_string(texts) ? 1 : 0;
            }
            seen->push("in order: " + std::to_string(texts));
            auto echo = stream.write_text("bye");
            (void)co_await std::move(echo);
            auto ended = pinger.join();
            (void)co_await std::move(ended);
            // Until the client closes: a connection dropped while its pongs still come would be
            // reset, and the reset discards what the client had not read yet.
            for (;;) {
                auto read = stream.read();
                auto got = co_await std::move(read);
                if (!std::holds_alternative<ws::Message>(got)) break;
            }
        };
        co_return res;
    });
    Served s(std::move(r).into_handler(), 4);
    td_test::ws::Client c(s.port);
    for (int i = 0; i < kTexts; ++i) c.send_text("text " + std::to_string(i));
    c.send_text("done");
    EXPECT_EQ(seen->next(), "in order: " + std::to_string(kTexts));
    EXPECT_EQ(c.read(), "bye");
    c.close();
}

// Frames of 16 MiB make a message of 64 MiB; one byte more of either is refused, a frame at its
// header before any payload arrives; an unmasked client frame is a protocol error.
TEST(WebSocket, FrameAndMessageLimits) {
    auto seen = std::make_shared<Seen>();
    Router r;
    r.route("GET", "/ws", echo_ws(seen));
    Served s(std::move(r).into_handler());
    const std::size_t mib16 = 16u << 20;
    const std::string chunk(mib16, 'a');

    {
        td_test::ws::RawClient c(s.port, "/ws");
        ASSERT_EQ(c.reply().result_int(), 101u);
        // Four full frames: the last header is checked against 48 MiB so far plus 16 MiB.
        for (int i = 0; i < 4; ++i) c.send(frame(i == 0 ? 0x1 : 0x0, chunk, i == 3));
        EXPECT_EQ(seen->next(), "text:" + chunk.substr(0, 64));
    }
    const auto after = seen->next();  // the echo may fail on the closed socket first
    EXPECT_TRUE(after == "ended" || after.starts_with("failed:")) << after;
    {
        td_test::ws::RawClient c(s.port, "/ws");
        for (int i = 0; i < 4; ++i) c.send(frame(i == 0 ? 0x1 : 0x0, chunk, false));
        c.send(frame(0x0, "x", true));
        EXPECT_EQ(seen->next().substr(0, 7), "failed:");
        EXPECT_TRUE(c.wait_closed());
    }
    {
        td_test::ws::RawClient c(s.port, "/ws");
        c.send(frame(0x1, "", true, true, mib16 + 1));  // the header alone
        EXPECT_EQ(seen->next().substr(0, 7), "failed:");
        EXPECT_TRUE(c.wait_closed());
    }
    {
        td_test::ws::RawClient c(s.port, "/ws");
        c.send(frame(0x1, "hi", true, false));
        EXPECT_EQ(seen->next().substr(0, 7), "failed:");
    }
}

// Polls a condition the server side reaches on its own (bytes taken from or given back to a budget).
bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// Close frames as the server sends them: 1008 (policy) and 1013 (try again later), no reason.
const std::string kClose1008("\x88\x02\x03\xf0", 4);
const std::string kClose1013("\x88\x02\x03\xf5", 4);

// One deadline from a message's first bytes to its last: fragments and pongs that keep arriving
// do not move it, and a message finished in time leaves no deadline behind for the next one.
TEST(WebSocket, UnfinishedMessageClosedAtItsWholeDeadline) {
    auto seen = std::make_shared<Seen>();
    ws::Limits limits;
    limits.message_timeout = 300ms;
    limits.close_grace = 100ms;
    Router r;
    r.route("GET", "/ws", echo_ws(seen, limits));
    Served s(std::move(r).into_handler());

    td_test::ws::RawClient c(s.port, "/ws");
    ASSERT_EQ(c.reply().result_int(), 101u);
    c.send(frame(0x1, "do", false) + frame(0x0, "ne", true));
    EXPECT_EQ(seen->next(), "text:done");

    // A fragment and a pong every 30 ms, ten times within the deadline, for as long as the
    // connection lasts: still open after 6 s (twenty deadlines) is a failure.
    c.send(frame(0x1, "a", false));
    std::string got = "timeout";
    for (int i = 0; i < 200 && got == "timeout"; ++i) {
        if (!c.try_send(frame(0x0, "b", false) + frame(0xA, ""))) got = seen->next(5s);
        else got = seen->next(30ms);
    }
    ASSERT_EQ(got, "failed:message not finished in time");
    EXPECT_NE(c.read_until_closed().find(kClose1008), std::string::npos);
}

// Unfinished messages share one budget: the connection whose bytes would take it over is closed,
// the others go on; bytes come back when a message completes or its connection ends.
TEST(WebSocket, UnfinishedMessagesShareOneBudget) {
    auto seen = std::make_shared<Seen>();
    auto budget = std::make_shared<ws::MessageBudget>(64 * 1024);
    ws::Limits limits;
    limits.budget = budget;
    limits.close_grace = 100ms;
    Router r;
    r.route("GET", "/ws", echo_ws(seen, limits));
    Served s(std::move(r).into_handler());
    const std::string part(40 * 1024, 'a');

    td_test::ws::RawClient first(s.port, "/ws");
    first.send(frame(0x1, part, false));
    ASSERT_TRUE(eventually([&] { return budget->held() == part.size(); })) << budget->held();
    {
        td_test::ws::RawClient second(s.port, "/ws");
        second.send(frame(0x1, std::string(part.size(), 'b'), false));
        ASSERT_EQ(seen->next(10s), "failed:unfinished messages over their memory budget");
        EXPECT_NE(second.read_until_closed().find(kClose1013), std::string::npos);
    }
    first.send(frame(0x0, "end", true));
    EXPECT_EQ(seen->next(), "text:" + part.substr(0, 64));
    EXPECT_TRUE(eventually([&] { return budget->held() == 0; })) << budget->held();

    // A connection that ends mid-message gives its bytes back, and a later one can use them.
    {
        td_test::ws::RawClient gone(s.port, "/ws");
        gone.send(frame(0x1, std::string(part.size(), 'c'), false));
        ASSERT_TRUE(eventually([&] { return budget->held() == part.size(); })) << budget->held();
    }
    EXPECT_EQ(seen->next(), "ended");
    EXPECT_TRUE(eventually([&] { return budget->held() == 0; })) << budget->held();
    td_test::ws::RawClient later(s.port, "/ws");
    later.send(frame(0x1, std::string(60 * 1024, 'd'), false) + frame(0x0, "!", true));
    EXPECT_EQ(seen->next(), "text:" + std::string(64, 'd'));
}

}  // namespace

}  // namespace tests_websocket_test

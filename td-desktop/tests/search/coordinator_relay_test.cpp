/*
 * Checks the task that forwards search coordinator events from a broadcast channel to the
 * WebSocket event hub. Relay owns the source channel, the runtime, a manual clock and the
 * cancellation token; a test subscribes a client to the hub, starts the forwarding task, sends
 * events and reads them back with drain. The client has to subscribe before events are sent, and
 * finish has to run before a test concludes that nothing more will come. Lost or undeliverable
 * events are visible only in the log, so those tests read captured log lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "td_desktop/daemon/search/coordinator.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace search_coordinator_relay_test {

namespace {

using td_application::facade::search::coordinator::SearchCoordinatorEvent;
using td_desktop::daemon::search::coordinator::SearchCoordinatorWorker;
using td_webserver::api::DaemonWsEvent;
using Status = SearchCoordinatorEvent::StatusChanged;
using Progress = SearchCoordinatorEvent::RebuildProgress;

constexpr const char* kTarget = "td_desktop::daemon::search::coordinator";

struct Relay {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    // The relay stamps events from this clock and not from system time, which lets a test compare
    // ts with the exact number.
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>(1'700'000'000'123);
    // Only the sender is kept; the receiver made with it is dropped at once, so receivers come
    // from subscribe(). The capacity of 64 is what the lag test's numbers are built on.
    tdlib::async::broadcast::Sender<SearchCoordinatorEvent> events =
        tdlib::async::broadcast::channel<SearchCoordinatorEvent>(64).first;
    tdlib::async::CancellationToken token;

    // subscribe() runs here, on the caller's thread, before the task is spawned. Events sent right
    // after start() returns therefore reach the relay even if it has not run yet.
    tdlib::async::JoinHandle<void> start(std::optional<td_webserver::api::EventHub> hub) {
        return rt.spawn(SearchCoordinatorWorker::forward_events(events.subscribe(), std::move(hub), token, clock));
    }
    void send(SearchCoordinatorEvent e) { ASSERT_TRUE(events.send(std::move(e)).has_value()); }
    // Cancels the relay and waits for its end.
    void finish(tdlib::async::JoinHandle<void>& relay) {
        // The sender in this struct stays open, so it is the token that ends the relay; the join
        // would keep waiting without it.
        token.cancel();
        ASSERT_TRUE(rt.block_on(relay.join()).has_value());
    }
};

// Blocks until n events have arrived, with no time limit. A receive error ends it early with
// fewer, so callers check the size before they index.
std::vector<DaemonWsEvent> drain(tdlib::async::broadcast::Receiver<DaemonWsEvent>& rx, tdlib::async::Runtime& rt,
                                 std::size_t n) {
    std::vector<DaemonWsEvent> out;
    while (out.size() < n) {
        auto next = rt.block_on(rx.recv());
        if (!next) break;
        out.push_back(std::move(*next));
    }
    return out;
}

TEST(SearchCoordinatorRelay, RelaysStatusAndProgressAsSearchEvents) {
    Relay r;
    auto hub = td_webserver::api::new_event_hub();
    auto client = hub.subscribe();
    auto relay = r.start(hub);
    r.send({Status{"unavailable", std::nullopt}});
    r.send({Status{"rebuilding", "initial_backfill"}});
    // The total is the largest 32-bit unsigned value; a signed conversion on the way would show up
    // as -1 in the payload.
    r.send({Progress{"indexing", 100, 4'294'967'295u}});
    auto got = drain(client, r.rt, 3);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& e : got) {
        EXPECT_EQ(e.topic, "search");
        EXPECT_FALSE(e.session_id.has_value());
        EXPECT_EQ(e.ts, 1'700'000'000'123);
    }
    EXPECT_EQ(got[0].type, "search.status_snapshot");
    EXPECT_EQ(got[0].payload.dump(), R"({"reason":null,"status":"unavailable"})");
    EXPECT_EQ(got[1].payload.dump(), R"({"reason":"initial_backfill","status":"rebuilding"})");
    EXPECT_EQ(got[2].type, "search.rebuild_progress");
    EXPECT_EQ(got[2].payload.dump(), R"({"indexed":100,"stage":"indexing","total":4294967295})");
    r.finish(relay);
}

TEST(SearchCoordinatorRelay, LagIsReportedOnceAndTheRestIsRelayed) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    Relay r;
    auto hub = td_webserver::api::new_event_hub();
    auto client = hub.subscribe();
    // Subscribed by hand instead of through start(), so that the events pile up in the channel
    // before any relay exists.
    auto rx = r.events.subscribe();
    // 70 events before the relay reads anything: the 6 oldest are lost.
    for (std::uint32_t i = 0; i < 70; ++i) r.send({Progress{"indexing", i, 70}});
    logs->take();
    auto relay = r.rt.spawn(SearchCoordinatorWorker::forward_events(std::move(rx), hub, r.token, r.clock));
    auto got = drain(client, r.rt, 64);
    ASSERT_EQ(got.size(), 64u);
    // The indexed value doubles as a sequence number: 70 sent into 64 places loses 0 to 5, leaving
    // 6 to 69.
    EXPECT_EQ(got.front().payload["indexed"], 6);
    EXPECT_EQ(got.back().payload["indexed"], 69);
    r.finish(relay);
    std::vector<std::string> lag;
    for (const auto& e : logs->take()) {
        if (e.message == "search coordinator service dropped application events") {
            EXPECT_EQ(e.level, tdlib::log::Level::Warn);
            EXPECT_EQ(e.target, kTarget);
            lag.push_back(e.field("skipped"));
        }
    }
    // Comparing the whole list checks both that there was one report and that it counted 6.
    EXPECT_EQ(lag, std::vector<std::string>{"6"});
}

TEST(SearchCoordinatorRelay, EventsWithoutSubscribersAreDroppedWithOneDebugLineEach) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    for (bool with_hub : {true, false}) {
        SCOPED_TRACE(with_hub ? "hub without clients" : "no hub");
        Relay r;
        std::optional<td_webserver::api::EventHub> hub;
        if (with_hub) hub = td_webserver::api::new_event_hub();
        logs->take();
        auto relay = r.start(hub);
        r.send({Status{"ready", std::nullopt}});
        r.send({Progress{"complete", 3, 3}});
        // Nothing is observable but the log: wait for both lines.
        std::vector<td_test::CapturedEvent> lines;
        (void)td_test::eventually([&] {
            // take() empties the capture, so matches are gathered in lines across polls instead of
            // being counted afresh.
            for (auto& e : logs->take()) {
                if (e.message == "no WS subscribers for search coordinator event") lines.push_back(std::move(e));
            }
            return lines.size() >= 2;
        });
        r.finish(relay);
        // Once the relay has ended no further line can come from it; this second take picks up a
        // surplus one, which would break the exact count of 2.
        for (auto& e : logs->take()) {
            if (e.message == "no WS subscribers for search coordinator event") lines.push_back(std::move(e));
        }
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& e : lines) {
            EXPECT_EQ(e.level, tdlib::log::Level::Debug);
            EXPECT_EQ(e.target, kTarget);
            EXPECT_EQ(e.field("error"), "channel closed");
        }
    }
}

TEST(SearchCoordinatorRelay, NothingIsPublishedAfterCancellation) {
    Relay r;
    auto hub = td_webserver::api::new_event_hub();
    auto client = hub.subscribe();
    auto relay = r.start(hub);
    r.send({Status{"ready", std::nullopt}});
    // Receiving this event proves that the relay was forwarding before it was cancelled.
    ASSERT_EQ(drain(client, r.rt, 1).size(), 1u);
    r.finish(relay);
    (void)r.events.send({Status{"rebuilding", "manual_rebuild"}});
    // The hub is still in scope and keeps the client's channel open, hence Empty and not a closed
    // channel.
    EXPECT_EQ(client.try_recv().error().kind, tdlib::async::broadcast::RecvError::Kind::Empty);
}

}  // namespace

}  // namespace search_coordinator_relay_test

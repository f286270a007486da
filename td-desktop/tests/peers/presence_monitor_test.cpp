/*
 * Checks how presence changes become "peers.changed" events that carry the whole list of peers,
 * not just the device that changed. The first test runs the built worker over a real roster facade
 * with in-memory ports: a change goes through the broadcast channel to the worker, which takes a
 * snapshot of the roster and hands the event to a sender that stores it. The second replaces the
 * stream and the snapshots with scripted ones to reach lag, failure and closing. The third reads
 * the broadcast adapter directly, without a worker.
 */
#include "daemon/peers/presence_monitor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "td_test/eventually.hpp"
#include "td_test/log_lines.hpp"
#include "tdlib/async/runtime.hpp"

namespace peers_presence_monitor_test {

namespace {

using td_test::eventually;

namespace pm = td_desktop::daemon::peers::presence_monitor;
using boost::asio::awaitable;
using td_core::ports::PresenceState;
using namespace std::chrono_literals;

td_core::IdentityFingerprint fp(const char* t) { return td_core::IdentityFingerprint::parse(t).value(); }

// `rows` has no lock, though the worker reads it on a runtime thread. Change it only when no
// snapshot can be in progress, such as after the event of the last change has arrived.
struct Members final : td_core::ports::MemberRepositoryPort {
    std::vector<td_core::SpaceMember> rows;
    awaitable<std::expected<std::optional<td_core::SpaceMember>, td_core::MembershipError>> get(const td_core::DeviceId&) override {
        co_return std::nullopt;
    }
    awaitable<std::expected<std::vector<td_core::SpaceMember>, td_core::MembershipError>> list() override { co_return rows; }
    awaitable<std::expected<void, td_core::MembershipError>> upsert(const td_core::SpaceMember&) override {
        co_return std::expected<void, td_core::MembershipError>{};
    }
    awaitable<std::expected<bool, td_core::MembershipError>> remove(const td_core::DeviceId&) override { co_return false; }
};

struct Identity final : td_core::ports::LocalIdentityPort {
    // Empty stands for a device without an identity. `create` and `ensure` dereference it
    // unchecked, so it must be set before either is called.
    std::optional<td_core::IdentityFingerprint> own;
    Result<td_core::IdentityFingerprint> create() override { co_return *own; }
    Result<td_core::IdentityFingerprint> ensure() override { co_return *own; }
    Result<std::optional<td_core::IdentityFingerprint>> get_current_fingerprint() override { co_return own; }
};

struct Presence final : td_core::ports::PresencePort {
    std::map<std::string, PresenceState> states;
    // Only the sender is kept. The receiver made with the channel is dropped at once, so a
    // receiver count of 1 later means that the worker has subscribed.
    tdlib::async::broadcast::Sender<td_core::ports::PresenceChange> changes =
        tdlib::async::broadcast::channel<td_core::ports::PresenceChange>(64).first;
    awaitable<std::expected<PresenceState, td_core::PresenceError>> ensure_reachable(const td_core::DeviceId&) override {
        co_return PresenceState::Unknown;
    }
    awaitable<std::expected<PresenceState, td_core::PresenceError>> verify_reachable(const td_core::DeviceId&) override {
        co_return PresenceState::Unknown;
    }
    awaitable<PresenceState> current_state(const td_core::DeviceId& d) override {
        auto it = states.find(d.str());
        // A device missing from `states` reads as Unknown, which the peer list shows as not
        // connected; p3 relies on this.
        co_return it == states.end() ? PresenceState::Unknown : it->second;
    }
    td_core::ports::PresenceReceiver subscribe() override { return changes.subscribe(); }
    // Announces a change without touching `states`. The peer list is read from `states`, so p1
    // stays connected in the payload even after an Offline change is sent for it.
    void change(const char* device, PresenceState s) {
        (void)changes.send({td_core::DeviceId(device), s, tdlib::time::UtcDateTime::from_unix_millis(5000).value()});
    }
};

// Collects what the worker publishes. The worker pushes from a runtime thread while the test polls
// `size()`, hence the mutex around every access.
struct Sent {
    std::mutex mu;
    std::vector<td_webserver::api::DaemonWsEvent> events;
    std::size_t size() {
        std::lock_guard lk(mu);
        return events.size();
    }
};

// The members initialise in order of declaration: `app` needs `members`, `identity` and `presence`
// built before it, and `sender` needs `sent`.
struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<Members> members = std::make_shared<Members>();
    std::shared_ptr<Identity> identity = std::make_shared<Identity>();
    std::shared_ptr<Presence> presence = std::make_shared<Presence>();
    std::shared_ptr<td_application::facade::app_facade::AppFacade> app =
        std::make_shared<td_application::facade::app_facade::AppFacade>(
            std::make_shared<td_application::facade::roster::facade::MemberRosterFacade>(members, nullptr, nullptr, identity,
                                                                                         presence));
    std::shared_ptr<Sent> sent = std::make_shared<Sent>();
    // The lambda holds its own reference to `sent`, so the store lives as long as any copy of the
    // sender.
    td_webserver::api::DaemonEventSender sender = [s = sent](td_webserver::api::DaemonWsEvent e) -> std::expected<void, std::string> {
        std::lock_guard lk(s->mu);
        s->events.push_back(std::move(e));
        return {};
    };
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>(1'700'000'000'123);
    tdlib::async::CancellationToken token;

    Fixture() {
        identity->own = fp("AAAABBBBCCCCDDDD");
        // "me" has the same fingerprint as `own`, which is what keeps it out of the peer list. p1
        // has an empty name, to be published as null.
        members->rows = {
            {td_core::DeviceId("me"), "This one", fp("AAAABBBBCCCCDDDD"), {}, {}},
            {td_core::DeviceId("p1"), "", fp("1111222233334444"), {}, {}},
            {td_core::DeviceId("p2"), "Desk", fp("5555666677778888"), {}, {}},
            {td_core::DeviceId("p3"), "Laptop", fp("9999AAAABBBBCCCC"), {}, {}},
        };
        presence->states = {{"p1", PresenceState::Online}, {"p2", PresenceState::Offline}};
    }
};

TEST(PresenceMonitor, EachChangePublishesTheOtherMembersAsPeersChanged) {
    Fixture f;
    auto worker = pm::build(f.app, f.sender, f.clock);
    EXPECT_EQ(worker->name(), "presence-monitor");
    auto run = f.rt.spawn(worker->start(f.token));
    // The subscription is taken when the run starts; changes before it are not seen.
    ASSERT_TRUE(eventually([&] { return f.presence->changes.receiver_count() == 1; }));
    // The roster stays the same throughout, yet three changes must give three events: they are not
    // merged or dropped as duplicates.
    for (auto s : {PresenceState::Online, PresenceState::Offline, PresenceState::Online}) f.presence->change("p1", s);
    ASSERT_TRUE(eventually([&] { return f.sent->size() == 3; }));
    // Stopping alone does not end the run: the changes sent further down are still published. It
    // is the cancelled token that ends it.
    EXPECT_TRUE(f.rt.block_on(worker->stop()).has_value());

    {
        std::lock_guard lk(f.sent->mu);
        const auto& e = f.sent->events[0];
        EXPECT_EQ(e.topic, "peers");
        EXPECT_EQ(e.type, "peers.changed");
        EXPECT_FALSE(e.session_id.has_value());
        // The time is the manual clock's, not the 5000 ms carried by the change itself.
        EXPECT_EQ(e.ts, 1'700'000'000'123);
        EXPECT_EQ(e.payload, nlohmann::json::parse(R"({"peers":[
            {"peerId":"p1","deviceName":null,"addresses":[],"isPaired":true,"connected":true,"pairingState":"Trusted"},
            {"peerId":"p2","deviceName":"Desk","addresses":[],"isPaired":true,"connected":false,"pairingState":"Trusted"},
            {"peerId":"p3","deviceName":"Laptop","addresses":[],"isPaired":true,"connected":false,"pairingState":"Trusted"}]})"));
    }

    // Without a local identity nobody is this device; with no other member the list is empty.
    f.identity->own.reset();
    f.presence->change("p2", PresenceState::Online);
    ASSERT_TRUE(eventually([&] { return f.sent->size() == 4; }));
    // Leaves "me" as the only row. Together with the restored identity that gives an empty list,
    // and the event is still sent, although p2 is no longer a member.
    f.members->rows.erase(f.members->rows.begin() + 1, f.members->rows.end());
    f.identity->own = fp("AAAABBBBCCCCDDDD");
    f.presence->change("p2", PresenceState::Online);
    ASSERT_TRUE(eventually([&] { return f.sent->size() == 5; }));
    {
        std::lock_guard lk(f.sent->mu);
        EXPECT_EQ(f.sent->events[3].payload["peers"].size(), 4u);
        EXPECT_EQ(f.sent->events[3].payload["peers"][0]["peerId"], "me");
        EXPECT_EQ(f.sent->events[4].payload, nlohmann::json::parse(R"({"peers":[]})"));
    }

    f.token.cancel();
    // Two results are nested here: the outer one tells whether the task could be joined, the inner
    // one is what the worker's run returned.
    auto ended = f.rt.block_on(run.join());
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
}

// A stream that plays a script, then reports the source gone.
struct ScriptedStream final : pm::PresenceEventStream {
    std::deque<pm::PresenceStreamItem> items;
    awaitable<std::optional<pm::PresenceStreamItem>> recv(tdlib::async::CancellationToken) override {
        if (items.empty()) co_return pm::PresenceStreamItem{pm::PresenceStreamItem::Kind::Closed};
        auto i = items.front();
        items.pop_front();
        co_return i;
    }
};
struct ScriptedSubscription final : pm::PresenceSubscriptionPort {
    std::deque<pm::PresenceStreamItem> items;
    std::expected<std::unique_ptr<pm::PresenceEventStream>, std::string> subscribe() override {
        auto s = std::make_unique<ScriptedStream>();
        // Each subscription gets its own copy of the script, so playing one does not use up the
        // items of another.
        s->items = items;
        return s;
    }
};
// The first snapshot fails and every later one returns p9, so a single run shows both outcomes.
struct FailingSnapshots final : pm::PeerSnapshotPort {
    int calls = 0;
    awaitable<std::expected<std::vector<td_webserver::api::PeerSnapshotDto>, std::string>> snapshot() override {
        if (++calls == 1) co_return std::unexpected(std::string("roster down"));
        co_return std::vector<td_webserver::api::PeerSnapshotDto>{{"p9", std::nullopt, {}, true, false, "Trusted"}};
    }
};

TEST(PresenceMonitor, LagWarnsOnceFailedSnapshotPublishesNothingAndClosedStreamEndsTheRun) {
    Fixture f;
    using K = pm::PresenceStreamItem::Kind;
    auto subscription = std::make_shared<ScriptedSubscription>();
    // The first change meets the failing snapshot: a warning, no event. The lag of 7 gives a
    // warning only. The second change gets the working snapshot and is the one event sent. Then
    // the script is empty, the stream reports Closed, and the run ends with success.
    subscription->items = {{K::Change, "p9", "online", 1, 0}, {K::Lagged, {}, {}, 0, 7}, {K::Change, "p9", "offline", 2, 0}};
    auto snapshots = std::make_shared<FailingSnapshots>();
    pm::PresenceMonitorWorker worker(subscription, snapshots, f.sender, f.clock);
    // Empties the capture, so that only lines logged by this run are compared.
    td_test::log_capture().take();
    auto r = f.rt.block_on(worker.start(f.token));
    const auto log = td_test::take_log_lines();
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> warnings;
    std::istringstream lines(log);
    const std::string prefix = "WARN td_desktop::daemon::peers::presence_monitor: ";
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) warnings.push_back(line.substr(prefix.size()));
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "presence monitor: failed to fetch peer snapshot for peers.changed error=roster down",
                            "presence monitor: dropped events (lagged); next event will re-publish snapshot skipped=7",
                            "presence monitor: subscription closed; exiting loop"}));
    ASSERT_EQ(f.sent->size(), 1u);
    EXPECT_EQ(f.sent->events[0].payload["peers"][0]["peerId"], "p9");

    // Without a member roster the run ends at once with the roster's error.
    auto bare = std::make_shared<td_application::facade::app_facade::AppFacade>(nullptr);
    // Building succeeds even without a roster; the error comes out of `start`.
    auto failed = f.rt.block_on(pm::build(bare, f.sender, f.clock)->start(f.token));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "member roster facade unavailable");
}

TEST(PresenceMonitor, StreamOverTheBroadcastReportsChangesLossesAndTheEnd) {
    Fixture f;
    tdlib::async::CancellationToken token;
    auto pair = tdlib::async::broadcast::channel<td_core::ports::PresenceChange>(64);
    // The subscription must exist before the sends, as a receiver gets only what is sent after it
    // subscribed.
    pm::BroadcastPresenceStream stream(pair.first.subscribe());
    // 66 changes into a channel of 64 push out the 2 oldest, which the first `recv` reports as
    // skipped before it delivers any change.
    for (int i = 0; i < 66; ++i)
        (void)pair.first.send({td_core::DeviceId("p1"), PresenceState::Offline, tdlib::time::UtcDateTime::from_unix_millis(42).value()});
    auto lagged = f.rt.block_on(stream.recv(token));
    ASSERT_TRUE(lagged.has_value());
    EXPECT_EQ(lagged->kind, pm::PresenceStreamItem::Kind::Lagged);
    EXPECT_EQ(lagged->skipped, 2u);
    auto change = f.rt.block_on(stream.recv(token));
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->kind, pm::PresenceStreamItem::Kind::Change);
    EXPECT_EQ(change->device, "p1");
    EXPECT_EQ(change->state, "offline");
    EXPECT_EQ(change->at_ms, 42);
    // One of the 64 remaining changes was read above; these 63 drain the rest, so the next `recv`
    // finds nothing waiting and the cancelled token decides its result.
    for (int i = 0; i < 63; ++i) (void)f.rt.block_on(stream.recv(token));
    token.cancel();
    EXPECT_FALSE(f.rt.block_on(stream.recv(token)).has_value());
    { auto gone = std::move(pair); }
    // A fresh token is needed: with the cancelled one an empty result would hide the Closed item
    // that follows the loss of the sender.
    auto closed = f.rt.block_on(stream.recv(tdlib::async::CancellationToken()));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->kind, pm::PresenceStreamItem::Kind::Closed);
}

}  // namespace

}  // namespace peers_presence_monitor_test

// Presence between real endpoints on loopback: tracking, verification, the watchdog, the change
// broadcast, and the accept side's member check and limits.
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "td_application/usecases/presence/ensure_reachable_all.hpp"
#include "support/peer_nodes.hpp"
#include "td_infra/network/presence.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace network_presence_test {

namespace {

using td_test::eventually;

namespace pr = td_infra::network::presence;
namespace sc = td_infra::network::staggered_connect;
using boost::asio::awaitable;
using td_core::DeviceId;
using td_core::ports::PresenceState;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

using td_infra_test::Addresses;
using td_infra_test::disk_gone;

// The accept side under test, recording each connection it was given and how it ended.
struct Recorder final : tdlib::p2p::ProtocolHandler {
    explicit Recorder(std::shared_ptr<pr::PresenceHandler> h) : inner(std::move(h)) {}
    // Shared with the test, which asks the real handler how many connections it holds.
    std::shared_ptr<pr::PresenceHandler> inner;
    // Guards conns and ended, which runtime threads fill while the test thread reads them. The
    // open count is atomic so that it can be polled without the lock.
    std::mutex mu;
    std::vector<tdlib::p2p::Connection> conns;
    std::vector<tdlib::p2p::CloseReason> ended;
    std::atomic<int> open{0};

    std::string debug_name() const override { return inner->debug_name(); }
    // Notes the connection before the real handler sees it, so conns also contains those that are
    // refused.
    awaitable<void> accept(tdlib::p2p::Connection conn) override {
        {
            // The lock ends with this block, before the first co_await. A coroutine may resume on
            // another thread, and a mutex has to be unlocked by the thread that locked it.
            std::lock_guard lk(mu);
            conns.push_back(conn);
        }
        ++open;
        co_await inner->accept(conn);
        // Waiting for the close itself keeps the connection counted as open until it has really
        // ended, whenever the inner handler returned, and gives the reason to record.
        auto reason = co_await conn.closed();
        --open;
        std::lock_guard lk(mu);
        ended.push_back(reason);
    }
    // Counts connections ever handed over, including refused and closed ones, so it never goes
    // down.
    std::size_t accepted() {
        std::lock_guard lk(mu);
        return conns.size();
    }
};

// The attempts of one dial start at 0, 20 and 40 ms, so a single dial can leave up to three
// connections at the peer for a moment. Several tests below allow for that.
constexpr sc::StaggeredSchedule kScaled{{Ms(0), Ms(20), Ms(40)}, Ms(1000)};

// One endpoint with both sides of presence: the adapter dials and tracks, the router accepts. The
// member check captures this, so a node has to stay where it was built and outlive its router's
// work.
struct Node {
    std::shared_ptr<tdlib::p2p::Endpoint> ep;
    std::shared_ptr<Addresses> addresses = std::make_shared<Addresses>();
    std::shared_ptr<pr::PresenceAdapter> presence;
    // Read by the member check without a lock, so fill it before anything dials this node.
    std::set<tdlib::p2p::EndpointId> members;
    std::shared_ptr<Recorder> handler;
    std::shared_ptr<tdlib::p2p::Router> router;

    Node(tdlib::async::Runtime& rt, std::uint8_t seed, pr::PresenceHandlerLimits limits = {},
         sc::StaggeredSchedule schedule = kScaled) {
        // The seed is one byte repeated. Nodes in the same test need different bytes, or they
        // would share an endpoint id.
        tdlib::p2p::EndpointConfig c;
        c.secret_seed.fill(seed);
        c.bind_ip = "127.0.0.1";
        ep = tdlib::p2p::Endpoint::bind(rt.executor(), c).value();
        presence = std::make_shared<pr::PresenceAdapter>(sc::endpoint_dialer(ep), addresses,
                                                         std::make_shared<tdlib::async::SystemClock>(), schedule);
        auto check = [this](const tdlib::p2p::EndpointId& id) -> awaitable<bool> { co_return members.contains(id); };
        handler = std::make_shared<Recorder>(std::make_shared<pr::PresenceHandler>(check, limits));
        router = tdlib::p2p::RouterBuilder(ep).accept(std::string(pr::kPresenceAlpn), handler).spawn(rt.executor());
    }

    // The form kept in the address repository. The config names no port, so it is read from the
    // bound endpoint.
    td_infra::network::PeerDialAddress address() const {
        td_infra::network::PeerDialAddress a;
        a.id.bytes = ep->id().bytes;
        a.addrs.insert(td_infra::network::SocketAddress::v4({127, 0, 0, 1}, ep->bound_port().port));
        return a;
    }
    // The same address in the form connect() takes, for tests that dial without the adapter.
    tdlib::p2p::DialAddress raw_address() const { return td_infra::network::to_dial_address(address()); }
};

// Two nodes that have each other's address and accept each other as members, so either can dial.
struct Pair {
    // Declared first and so destroyed last: both nodes work on its executor.
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    Node a{rt, 0x0a};
    Node b{rt, 0x0b};
    const DeviceId dev_a{"dev-a"};
    const DeviceId dev_b{"dev-b"};

    Pair() {
        a.addresses->put("dev-b", b.address());
        b.addresses->put("dev-a", a.address());
        a.members.insert(b.ep->id());
        b.members.insert(a.ep->id());
    }
    // Runs before any field is destroyed, so the routers can finish their shutdown on a live
    // runtime.
    ~Pair() {
        rt.block_on(a.router->shutdown());
        rt.block_on(b.router->shutdown());
    }
};

// Does not wait. Any error of try_recv becomes nullopt, so an empty queue and a lagging receiver
// look alike here; the lag test calls try_recv itself.
std::optional<td_core::ports::PresenceChange> next_change(td_core::ports::PresenceReceiver& rx) {
    auto r = rx.try_recv();
    if (!r) return std::nullopt;
    return *r;
}

// Takes one peer from failed lookups through a first dial and a reused connection to a fresh
// verification. Each step starts from the state the one before it left.
TEST(Presence, TracksOneConnectionPerPeerAndBroadcastsEveryRecord) {
    auto& cap = td_test::log_capture();
    Pair p;
    auto rx = p.a.presence->subscribe();
    // Subscribed before any dial, so the silence checked at the end covers the whole test.
    auto b_rx = p.b.presence->subscribe();

    // Lookup failures: nothing recorded, nothing broadcast.
    auto missing = p.rt.block_on(p.a.presence->ensure_reachable(DeviceId("nobody")));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), R"(no known address for device DeviceId("nobody"))");
    // Unknown and not Offline: no dial was made, so nothing was learned about the device.
    EXPECT_EQ(p.rt.block_on(p.a.presence->current_state(DeviceId("nobody"))), PresenceState::Unknown);
    // Three bytes that do not decode as an address. A damaged row is an internal error, while a
    // device without a row has an error of its own.
    p.a.addresses->put_raw("garbled", {1, 2, 3});
    auto garbled = p.rt.block_on(p.a.presence->verify_reachable(DeviceId("garbled")));
    ASSERT_FALSE(garbled.has_value());
    EXPECT_TRUE(garbled.error().to_string().starts_with("internal: decoding the stored endpoint address failed: "))
        << garbled.error().to_string();
    // dev-b has a good address, so this failure comes from the repository alone. The flag is
    // cleared below because the first dial needs the lookup.
    p.a.addresses->fail = true;
    auto broken = p.rt.block_on(p.a.presence->verify_reachable(p.dev_b));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().to_string(), "internal: peer_addr_repo.get: " +
                                              disk_gone().to_string());
    p.a.addresses->fail = false;
    // One look covers the three failed calls above.
    EXPECT_FALSE(next_change(rx).has_value());

    // First dial: tracked, Online, one change; the peer holds the connection.
    cap.take();
    EXPECT_EQ(p.rt.block_on(p.a.presence->ensure_reachable(p.dev_b)), PresenceState::Online);
    auto first = next_change(rx);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->device, p.dev_b);
    EXPECT_EQ(first->state, PresenceState::Online);
    EXPECT_FALSE(next_change(rx).has_value());
    // The dialling side can report Online before the peer's handler has run, so the peer's count
    // is polled.
    ASSERT_TRUE(eventually([&] { return p.b.handler->open.load() == 1; }));
    auto held = cap.find("presence connection accepted; holding open until peer closes");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->field("remote"), p.a.ep->id().to_hex());

    // A live tracked connection answers without dialling or broadcasting. (The first call's later
    // attempts may wake as it wins and log their start; let their offsets pass first.)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Emptied after the wait, so an attempt logged from here on belongs to the calls below.
    cap.take();
    EXPECT_EQ(p.rt.block_on(p.a.presence->ensure_reachable(p.dev_b)), PresenceState::Online);
    EXPECT_FALSE(next_change(rx).has_value());
    EXPECT_FALSE(cap.find("connect attempt started").has_value());
    EXPECT_TRUE(cap.find("ensure_reachable: already tracked and alive").has_value());

    // Verification dials afresh; the redundant connection is closed and the tracked one stays.
    EXPECT_EQ(p.rt.block_on(p.a.presence->verify_reachable(p.dev_b)), PresenceState::Online);
    auto again = next_change(rx);
    ASSERT_TRUE(again.has_value());
    // The state was Online already. A change is sent for each record, not just when the state
    // differs.
    EXPECT_EQ(again->state, PresenceState::Online);
    // The log was not emptied again, but no attempt was found in it just before this verification,
    // so this one is its own.
    EXPECT_TRUE(cap.find("connect attempt started").has_value());
    EXPECT_TRUE(cap.find("dial_and_track: alive tracked entry exists; discarding freshly dialed connection").has_value());
    EXPECT_TRUE(eventually([&] { return p.b.handler->open.load() == 1; }));
    {
        // Later attempts of the first staggered dial may also have reached the peer; every
        // connection but the tracked one is closed.
        std::lock_guard lk(p.b.handler->mu);
        // A connection without a close reason is still open, and exactly one may be.
        EXPECT_EQ(std::ranges::count_if(p.b.handler->conns, [](const auto& c) { return !c.close_reason().has_value(); }), 1);
    }

    // Being dialled changes nothing on the dialled side.
    EXPECT_EQ(p.rt.block_on(p.b.presence->current_state(p.dev_a)), PresenceState::Unknown);
    EXPECT_FALSE(next_change(b_rx).has_value());
}

TEST(Presence, WatchdogRecordsOfflineWhenThePeerClosesAndTheNextEnsureDialsAgain) {
    auto& cap = td_test::log_capture();
    Pair p;
    auto rx = p.a.presence->subscribe();
    ASSERT_EQ(p.rt.block_on(p.a.presence->ensure_reachable(p.dev_b)), PresenceState::Online);
    ASSERT_TRUE(next_change(rx).has_value());
    // Later attempts of the staggered dial may also have reached the peer and been closed as
    // redundant: the tracked connection is the one left open.
    ASSERT_TRUE(eventually([&] { return p.b.handler->open.load() == 1; }));
    // Leaves the dial's events behind, so the watchdog event found below follows the close.
    cap.take();
    std::size_t accepted_before = 0;
    {
        std::lock_guard lk(p.b.handler->mu);
        // Counted before the close. The redial has to raise this number, since an open count of 1
        // alone could still be the old connection.
        accepted_before = p.b.handler->conns.size();
        auto& conns = p.b.handler->conns;
        // The lock is held while this iterator is in use, because another accepted connection
        // could make the vector move its elements.
        auto tracked = std::ranges::find_if(conns, [](const auto& c) { return !c.close_reason().has_value(); });
        ASSERT_NE(tracked, conns.end());
        // The peer ends the connection with its own code and text; "bye" has to reach the reason
        // logged on the dialling side.
        tracked->close(7, "bye");
    }
    // Waits, unlike next_change, because the watchdog acts in its own time. The Online change was
    // taken out above, so the next one to arrive is the watchdog's.
    auto offline = p.rt.block_on(rx.recv());
    ASSERT_TRUE(offline.has_value());
    EXPECT_EQ(offline->device, p.dev_b);
    EXPECT_EQ(offline->state, PresenceState::Offline);
    auto fired = cap.find("presence watchdog fired; peer marked Offline");
    ASSERT_TRUE(fired.has_value());
    EXPECT_EQ(fired->field("device"), "dev-b");
    EXPECT_NE(fired->field("reason").find("bye"), std::string::npos) << fired->field("reason");
    // The entry is kept as Offline and does not fall back to Unknown.
    EXPECT_EQ(p.rt.block_on(p.a.presence->current_state(p.dev_b)), PresenceState::Offline);

    EXPECT_EQ(p.rt.block_on(p.a.presence->ensure_reachable(p.dev_b)), PresenceState::Online);
    EXPECT_TRUE(eventually([&] { return p.b.handler->accepted() > accepted_before && p.b.handler->open.load() == 1; }));
    EXPECT_EQ(p.rt.block_on(p.a.presence->current_state(p.dev_b)), PresenceState::Online);
}

TEST(Presence, FailedVerificationClosesTheTrackedConnectionAsVerifyFailed) {
    Pair p;
    auto rx = p.a.presence->subscribe();
    ASSERT_EQ(p.rt.block_on(p.a.presence->ensure_reachable(p.dev_b)), PresenceState::Online);
    ASSERT_TRUE(next_change(rx).has_value());
    ASSERT_TRUE(eventually([&] { return p.b.handler->open.load() == 1; }));

    // The peer stops taking new presence connections; the tracked one has not timed out.
    p.b.ep->set_alpns({});
    // The tracked connection is still alive, but verification dials afresh and goes by that
    // result: the peer offers no protocol now, so the answer is Offline.
    EXPECT_EQ(p.rt.block_on(p.a.presence->verify_reachable(p.dev_b)), PresenceState::Offline);
    auto offline = next_change(rx);
    ASSERT_TRUE(offline.has_value());
    EXPECT_EQ(offline->state, PresenceState::Offline);
    ASSERT_TRUE(eventually([&] { return p.b.handler->open.load() == 0; }));
    {
        // Later attempts of the first staggered dial may also have reached the peer and been
        // closed as redundant; only the tracked connection ends as a failed verification.
        std::lock_guard lk(p.b.handler->mu);
        // Compared as a whole, with kind, code and text. Redundant connections are application
        // closes too, so the text is what sets this one apart.
        const tdlib::p2p::CloseReason verify_failed{tdlib::p2p::CloseReason::Kind::ApplicationClosed, 0, "verify_failed"};
        EXPECT_EQ(std::ranges::count(p.b.handler->ended, verify_failed), 1) << p.b.handler->ended.size();
    }
    EXPECT_EQ(p.rt.block_on(p.a.presence->current_state(p.dev_b)), PresenceState::Offline);
    // The released entry's watchdog was cancelled: no second Offline.
    std::this_thread::sleep_for(100ms);
    // A watchdog still waiting on the closed connection would see it end and record Offline a
    // second time; the pause gives it time to do so.
    EXPECT_FALSE(next_change(rx).has_value());
}

TEST(Presence, SubscriberFallingBehindIsToldHowManyChangesItMissed) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    // An address where nothing listens any more: every dial is refused at once.
    Node gone(rt, 0x0c);
    // Taken while the endpoint is still up, because address() reads the bound port.
    const auto dead = gone.address();
    rt.block_on(gone.router->shutdown());
    // The three attempts start together. With the usual last offset of 40 ms, 70 failing dials
    // could take 70 x 40 ms = 2.8 seconds longer.
    Node a(rt, 0x0a, {}, {{Ms(0), Ms(0), Ms(0)}, Ms(1000)});
    a.addresses->put("dev-gone", dead);

    auto rx = a.presence->subscribe();
    // Each failed verification sends an Offline change although the state stays the same, and none
    // is read meanwhile.
    for (int i = 0; i < 70; ++i) ASSERT_EQ(rt.block_on(a.presence->verify_reachable(DeviceId("dev-gone"))), PresenceState::Offline);
    auto lagged = rx.try_recv();
    ASSERT_FALSE(lagged.has_value());
    ASSERT_TRUE(lagged.error().is_lagged());
    // Of the 70 changes sent, 6 were dropped, which leaves 64 for the receiver to read.
    EXPECT_EQ(lagged.error().lagged, 6u);
    // The lag is reported once, and then reading goes on with the changes that were kept.
    auto kept = rx.try_recv();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->state, PresenceState::Offline);
    rt.block_on(a.router->shutdown());
}

TEST(Presence, HandlerClosesStrangersAtOnceAndCapsWhatItHolds) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    // Limits small enough to reach by hand: two connections for one peer, three in all.
    Node b(rt, 0x0b, {.per_remote = 2, .total = 3});
    Node a(rt, 0x0a);
    Node c(rt, 0x0c);
    Node stranger(rt, 0x0d);
    b.members = {a.ep->id(), c.ep->id()};

    // Dials past the adapter, so each call makes exactly one connection and the counts below are
    // exact. A refused caller also gets a connection first; the refusal follows as a close.
    auto dial = [&](Node& from) {
        auto conn = rt.block_on(from.ep->connect(b.raw_address(), std::string(pr::kPresenceAlpn)));
        EXPECT_TRUE(conn.has_value());
        return *conn;
    };
    const tdlib::p2p::CloseReason not_member{tdlib::p2p::CloseReason::Kind::ApplicationClosed, 1, "not a space member"};
    const tdlib::p2p::CloseReason too_many{tdlib::p2p::CloseReason::Kind::ApplicationClosed, 1, "too many presence connections"};

    auto s1 = dial(stranger);
    EXPECT_EQ(rt.block_on(s1.closed()), not_member);

    // Asks the real handler, whose count is the one the limits are applied to.
    auto held = [&] { return b.handler->inner->held(); };
    auto a1 = dial(a);
    auto a2 = dial(a);
    // The third dial has to meet two counted connections. Without this wait it could be let in
    // before the second is counted.
    ASSERT_TRUE(eventually([&] { return held() == 2u; }));
    auto a3 = dial(a);  // over the per-peer limit
    // The total stands at 2 of 3, so it is the limit for one peer that refuses this connection.
    EXPECT_EQ(rt.block_on(a3.closed()), too_many);
    auto c1 = dial(c);
    ASSERT_TRUE(eventually([&] { return held() == 3u; }));
    auto c2 = dial(c);  // over the total
    // This peer holds 1 of its 2, so here the total of 3 refuses.
    EXPECT_EQ(rt.block_on(c2.closed()), too_many);
    // A refusal falls on the newcomer: connections already held are not pushed out.
    EXPECT_FALSE(a1.close_reason().has_value());
    EXPECT_FALSE(a2.close_reason().has_value());
    EXPECT_FALSE(c1.close_reason().has_value());

    // A held connection that ends makes room again.
    a1.close(0, {});
    // Seen before the next dial, because until the ended connection is taken off the count, the
    // new one would be refused. The peer goes from 2 to 1 and the total from 3 to 2.
    ASSERT_TRUE(eventually([&] { return held() == 2u; }));
    auto a4 = dial(a);
    ASSERT_TRUE(eventually([&] { return held() == 3u; }));
    EXPECT_FALSE(a4.close_reason().has_value());

    for (auto* n : {&a, &b, &c, &stranger}) rt.block_on(n->router->shutdown());
}

// Tells the use case which device it runs on, so that it can leave out its own row.
struct FixedDevice final : td_core::clipboard::DeviceIdentityPort {
    DeviceId id;
    explicit FixedDevice(std::string d) : id(std::move(d)) {}
    DeviceId current_device_id() const override { return id; }
};

TEST(Reachability, ProbesEveryStoredPeerButThisDevice) {
    auto& cap = td_test::log_capture();
    Pair p;
    Node gone(p.rt, 0x0c);
    const auto dead = gone.address();
    p.rt.block_on(gone.router->shutdown());
    p.a.addresses->put("dev-gone", dead);
    // A byte that does not decode as an address, so this peer must end up among the errors and not
    // as offline.
    p.a.addresses->put_raw("dev-garbled", {0xff});
    p.a.addresses->put("dev-a", p.a.address());  // this device's own row
    namespace era = td_application::usecases::presence::ensure_reachable_all;
    era::EnsureReachableAllUseCase check(p.a.addresses, p.a.presence, std::make_shared<FixedDevice>("dev-a"));

    auto rx = p.a.presence->subscribe();
    cap.take();
    auto report = p.rt.block_on(check.ensure_reachable_all());
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    // Four rows are stored, but this device's own is not counted: 1 online, 1 offline and 1 error
    // make 3.
    EXPECT_EQ(report->total, 3u);
    EXPECT_EQ(report->online, 1u);
    EXPECT_EQ(report->offline, 1u);
    ASSERT_EQ(report->errors.size(), 1u);
    EXPECT_EQ(report->errors[0].first, DeviceId("dev-garbled"));
    EXPECT_TRUE(report->errors[0].second.starts_with("internal: ")) << report->errors[0].second;
    auto skipped = cap.find("peer_addr_repo returned local device; skipping self-dial");
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->field("device_id"), "dev-a");
    // One change per probe that did not fail.
    std::map<std::string, PresenceState> changes;
    while (auto c = next_change(rx)) changes[c->device.str()] = c->state;
    // Keyed by device, so the order of the probes does not matter. dev-garbled is missing because
    // its address failed to decode before any dial.
    EXPECT_EQ(changes, (std::map<std::string, PresenceState>{{"dev-b", PresenceState::Online}, {"dev-gone", PresenceState::Offline}}));

    // Only this device: nothing to probe.
    auto self_repo = std::make_shared<Addresses>();
    self_repo->put("dev-a", p.a.address());
    era::EnsureReachableAllUseCase lonely(self_repo, p.a.presence, std::make_shared<FixedDevice>("dev-a"));
    // With the own row left out nothing remains, which gives an empty report and not an error.
    EXPECT_EQ(p.rt.block_on(lonely.ensure_reachable_all()), td_core::ports::ReachabilityReport{});

    // Now listing the rows fails, before any probe, so the whole call fails. A single bad row, as
    // above, only adds an entry to the report's errors.
    p.a.addresses->fail = true;
    auto failed = p.rt.block_on(check.ensure_reachable_all());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              "failed to list peer addresses: peer_addr_repo.list: " +
                  disk_gone().to_string());
}

}  // namespace

}  // namespace network_presence_test

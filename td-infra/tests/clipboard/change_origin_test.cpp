#include "td_infra/clipboard/change_origin.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "clipboard/fakes.hpp"
#include "tdlib/async/runtime.hpp"

namespace clipboard_change_origin_test {

namespace {

using namespace std::chrono_literals;
using td_core::clipboard::ClipboardChangeOrigin;
using td_infra::clipboard::change_origin::ChangeOriginTracker;
constexpr auto run = [](auto a) { return td_infra_test::block(std::move(a)); };

constexpr auto Local = ClipboardChangeOrigin::LocalCapture;
constexpr auto Restore = ClipboardChangeOrigin::LocalRestore;
constexpr auto Remote = ClipboardChangeOrigin::RemotePush;

struct Fixture {
    std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
    ChangeOriginTracker tracker{[this] { return now; }};
    ClipboardChangeOrigin resolve(const std::string& key) { return run(tracker.resolve_origin(key, Local)); }
};

TEST(ChangeOriginTracker, GuardsMatchOnceByKeyAndExpireStrictlyAfterTheirTtl) {
    Fixture f;
    EXPECT_EQ(f.resolve("k"), Local);  // empty tracker

    run(f.tracker.remember_local_snapshot_guard("zero", 0s));
    EXPECT_EQ(f.resolve("zero"), Restore);  // same instant: still live
    run(f.tracker.remember_local_snapshot_guard("zero", 0s));
    f.now += 1ns;
    EXPECT_EQ(f.resolve("zero"), Local);

    run(f.tracker.remember_remote_snapshot_guard("r", 60s));
    EXPECT_EQ(f.resolve("r"), Remote);
    EXPECT_EQ(f.resolve("r"), Local);  // consumed
}

TEST(ChangeOriginTracker, SameKeyRefreshesPerOriginAndOlderGuardWins) {
    Fixture f;
    run(f.tracker.remember_local_snapshot_guard("k", 2s));
    f.now += 1s;
    run(f.tracker.remember_local_snapshot_guard("k", 2s));
    EXPECT_EQ(f.tracker.guard_count(), 1u);
    f.now += 1500ms;  // past the first expiry, not the refreshed one
    run(f.tracker.remember_remote_snapshot_guard("k", 60s));
    EXPECT_EQ(f.tracker.guard_count(), 2u);
    EXPECT_EQ(f.resolve("k"), Restore);
    EXPECT_EQ(f.resolve("k"), Remote);
}

TEST(ChangeOriginTracker, SlotIsOneShotAndEmptiedByAnyResolve) {
    Fixture f;
    EXPECT_FALSE(run(f.tracker.has_pending()));
    run(f.tracker.set_next_origin(Remote, 60s));
    EXPECT_TRUE(run(f.tracker.has_pending()));
    EXPECT_EQ(f.resolve("unknown"), Remote);
    EXPECT_EQ(f.resolve("unknown"), Local);

    // A matching guard also empties the slot.
    run(f.tracker.remember_local_snapshot_guard("k", 2s));
    run(f.tracker.set_next_origin(Remote, 60s));
    EXPECT_EQ(f.resolve("k"), Restore);
    EXPECT_EQ(run(f.tracker.take_next_origin_or(Local)), Local);

    run(f.tracker.set_next_origin(Restore, 2s));
    EXPECT_EQ(run(f.tracker.take_next_origin_or(Local)), Restore);
    EXPECT_EQ(run(f.tracker.take_next_origin_or(Local)), Local);

    run(f.tracker.set_next_origin(Restore, 2s));
    f.now += 2001ms;
    EXPECT_FALSE(run(f.tracker.has_pending()));
}

TEST(ChangeOriginTracker, QueueKeeps256AndPurgesOnlyFromTheFront) {
    Fixture f;
    for (int i = 0; i < 257; ++i) run(f.tracker.remember_local_snapshot_guard("k" + std::to_string(i), 60s));
    EXPECT_EQ(f.tracker.guard_count(), 256u);
    EXPECT_EQ(f.resolve("k0"), Local);
    EXPECT_EQ(f.resolve("k1"), Restore);

    Fixture g;
    run(g.tracker.remember_remote_snapshot_guard("long", 60s));
    run(g.tracker.remember_local_snapshot_guard("short", 2s));
    g.now += 10s;
    EXPECT_EQ(g.resolve("short"), Restore);  // held behind the live front guard
}

TEST(ChangeOriginTracker, OverflowingTtlIsLiveOnlyAtThatInstant) {
    Fixture f;
    run(f.tracker.remember_local_snapshot_guard("k", std::chrono::steady_clock::duration::max()));
    EXPECT_EQ(f.resolve("k"), Restore);
    run(f.tracker.remember_local_snapshot_guard("k", std::chrono::steady_clock::duration::max()));
    f.now += 1ns;
    EXPECT_EQ(f.resolve("k"), Local);
}

using td_core::clipboard::ClipboardOwner;
constexpr std::uint32_t kOwn = 5, kOther = 9;

// A change is the daemon's own only when its window took the clipboard, and it is the write that
// took it at that time; another client's change is the user's, whatever writes are recorded.
TEST(ChangeOriginTracker, OwnWritesAreClaimedByTheChangeTheyCausedAlone) {
    Fixture f;
    const auto remote = run(f.tracker.begin_own_write(Remote));
    const auto restore = run(f.tracker.begin_own_write(Restore));
    run(f.tracker.end_own_write(remote, 100u));
    run(f.tracker.end_own_write(restore, 110u));
    EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 105, false}, "c1")), Local);  // between the two writes
    EXPECT_EQ(run(f.tracker.resolve_owner({kOwn, 110, true}, "c2")), Restore);
    // The remote write's change never came (it was replaced before it was read): dropped by the
    // later changes, it takes nothing.
    EXPECT_EQ(f.tracker.own_write_count(), 0u);
    EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 120, false}, "c3")), Local);

    // A failed write leaves no record.
    const auto failed = run(f.tracker.begin_own_write(Remote));
    run(f.tracker.end_own_write(failed, std::nullopt));
    EXPECT_EQ(f.tracker.own_write_count(), 0u);

    // Seen before the write returned: the write under way is the one; its end finds it claimed.
    const auto racing = run(f.tracker.begin_own_write(Remote));
    EXPECT_EQ(run(f.tracker.resolve_owner({kOwn, 130, true}, "c4")), Remote);
    run(f.tracker.end_own_write(racing, 130u));
    EXPECT_EQ(f.tracker.own_write_count(), 0u);

    // Server times wrap: a write just before the wrap is older than a change just after it.
    const auto wrapping = run(f.tracker.begin_own_write(Remote));
    run(f.tracker.end_own_write(wrapping, 0xfffffff0u));
    EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 5, false}, "c5")), Local);
    EXPECT_EQ(f.tracker.own_write_count(), 0u);
}

// A program that takes over what the daemon wrote (a clipboard manager, at once or later, as often
// as it likes) is not the user; the user's copy of other content ends that, and a copy of the
// written content after it is the user's again.
TEST(ChangeOriginTracker, AnotherClientHoldingTheDaemonsLastWriteIsNotTheUser) {
    struct Change {
        ClipboardOwner owner;
        std::string key;
        ClipboardChangeOrigin origin;
    };
    struct Case {
        const char* name;
        ClipboardChangeOrigin written;
        std::vector<Change> then;
    } cases[] = {
        {"inbound taken over, again, then other content and it again", Remote,
         {{{kOther, 210, false}, "x", Remote}, {{kOther + 1, 220, false}, "x", Remote},
          {{kOther, 230, false}, "y", Local}, {{kOther, 240, false}, "x", Local}}},
        {"restore taken over", Restore, {{{kOther, 210, false}, "x", Restore}, {{kOther, 220, false}, "z", Local}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        run(f.tracker.end_own_write(run(f.tracker.begin_own_write(c.written)), 200u));
        EXPECT_EQ(run(f.tracker.resolve_owner({kOwn, 200, true}, "x")), c.written) << c.name;
        for (const auto& ch : c.then) EXPECT_EQ(run(f.tracker.resolve_owner(ch.owner, ch.key)), ch.origin) << c.name << " " << ch.key;
    }
}

// A write waits for its change to be claimed, and no longer than its limit.
TEST(ChangeOriginTracker, WaitClaimedReturnsOnceTheWritesChangeIsSeen) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    ChangeOriginTracker tracker;
    const auto w = rt.block_on(tracker.begin_own_write(Restore));
    rt.block_on(tracker.end_own_write(w, 300u));
    const auto started = std::chrono::steady_clock::now();
    std::thread claimer([&] {
        std::this_thread::sleep_for(50ms);
        rt.block_on(tracker.resolve_owner({kOwn, 300, true}, "r"));
    });
    rt.block_on(tracker.wait_claimed(w, 10s));
    claimer.join();
    EXPECT_EQ(tracker.own_write_count(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const auto unseen = rt.block_on(tracker.begin_own_write(Restore));
    rt.block_on(tracker.wait_claimed(unseen, 20ms));  // gives up
    EXPECT_EQ(tracker.own_write_count(), 1u);
}

}  // namespace

}  // namespace clipboard_change_origin_test

#include "td_infra/clipboard/change_origin.hpp"

#include <gtest/gtest.h>

#include "clipboard/fakes.hpp"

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

// Repeats are judged against what the watcher last delivered; resolving a key (as a failed write
// does) delivers nothing.
TEST(ChangeOriginTracker, RemembersTheKeyLastDeliveredNotTheLastResolved) {
    Fixture f;
    EXPECT_FALSE(run(f.tracker.is_last_delivered("a")));
    f.tracker.record_delivered("a");
    EXPECT_TRUE(run(f.tracker.is_last_delivered("a")));
    f.resolve("b");
    EXPECT_TRUE(run(f.tracker.is_last_delivered("a")));
    EXPECT_FALSE(run(f.tracker.is_last_delivered("b")));
    f.tracker.record_delivered("b");
    EXPECT_FALSE(run(f.tracker.is_last_delivered("a")));
}

}  // namespace

}  // namespace clipboard_change_origin_test

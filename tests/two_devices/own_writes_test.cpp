// A model of two users at two devices: random sequences of copies on either device, the same text
// copied on both at once, restores from either history, the same content again after other
// copies, pauses, and clipboard managers coming and going on either device (taking over every new
// content at once or later, under the same targets or fewer, keeping it or taking it again). After
// each step the device where the user copied holds that copy as its newest entry, the other
// device's clipboard holds it within 2 s, and each history grew by exactly the copies the user
// made: no copy of the user's is ever taken for the daemon's own write, and nothing the daemon or
// a manager did is taken for a copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "td_test/clipboard_manager.hpp"
#include "td_test/xvfb.hpp"
#include "two_daemons.hpp"

namespace two_devices_own_writes_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

enum class Op { CopyA, CopyB, CopyBoth, RestoreA, RestoreB, Pause, Managers };

using Manager = td_test::ClipboardManager;
// The managers a step may start: at once or after 300 ms, under the same targets or a subset,
// keeping the clipboard or taking it again with the same content.
const Manager::Options kManagers[] = {
    {0ms, Manager::Offer::Same, 0ms},      {300ms, Manager::Offer::Same, 0ms},  {0ms, Manager::Offer::Subset, 0ms},
    {300ms, Manager::Offer::Subset, 0ms}, {0ms, Manager::Offer::Same, 150ms}, {0ms, Manager::Offer::Subset, 150ms},
};
constexpr int kNoManager = -1;

struct Step {
    Op op;
    std::string text;  // what is copied or restored
    int manager_a = kNoManager, manager_b = kNoManager;  // of a Managers step: an index into kManagers
};

std::string describe(const Step& s) {
    switch (s.op) {
        case Op::CopyA: return "copy on A: " + s.text;
        case Op::CopyB: return "copy on B: " + s.text;
        case Op::CopyBoth: return "copy on both at once: " + s.text;
        case Op::RestoreA: return "restore on A: " + s.text;
        case Op::RestoreB: return "restore on B: " + s.text;
        case Op::Pause: return "pause";
        case Op::Managers: {
            auto name = [](int m) { return m == kNoManager ? std::string("none") : fmt::format("#{}", m); };
            return "managers: A " + name(s.manager_a) + ", B " + name(s.manager_b);
        }
    }
    return {};
}

class Model {
public:
    explicit Model(TwoDevices& t) : t_(t) {
        for (auto* d : {&t_.a, &t_.b}) count_[d->name()] = d->entry_count();
    }

    // Runs one step and checks what it must leave; false (and the test failed) when it did not.
    bool run(const Step& s) {
        bool ok = false;
        switch (s.op) {
            case Op::CopyA: ok = copy(t_.a, t_.b, s.text); break;
            case Op::CopyB: ok = copy(t_.b, t_.a, s.text); break;
            case Op::CopyBoth: ok = copy_on_both(s.text); break;
            case Op::RestoreA: ok = restore(t_.a, s.text); break;
            case Op::RestoreB: ok = restore(t_.b, s.text); break;
            case Op::Pause:
                // Time passing is the step: longer than any echo guard on a restore.
                std::this_thread::sleep_for(2200ms);
                ok = true;
                break;
            case Op::Managers:
                start_managers(s.manager_a, s.manager_b);
                ok = true;
                break;
        }
        return ok && counts_hold();
    }

    // The texts `d` holds in its history.
    const std::vector<std::string>& history(const DeviceUnderTest& d) { return held_[d.name()]; }

private:
    bool copy(DeviceUnderTest& on, DeviceUnderTest& other, const std::string& text) {
        // The same content again is no copy: nothing is stored or sent.
        const bool repeat = clip_[on.name()] == text;
        td_test::xclip_copy(on.display(), text);
        if (!newest_becomes(on, text)) return false;
        if (repeat) return true;
        // Within 2 s of the copy being stored where it was made.
        EXPECT_TRUE(other.clipboard_becomes(text, "", 2s))
            << other.name() << "'s clipboard holds " << td_test::xclip_paste(other.display());
        if (::testing::Test::HasFailure()) return false;
        ++count_[on.name()];
        if (!holds(other, text)) ++count_[other.name()];
        hold(on, text);
        hold(other, text);
        return true;
    }

    bool copy_on_both(const std::string& text) {
        bool copied = false;
        for (auto* d : {&t_.a, &t_.b}) {
            if (clip_[d->name()] == text) continue;
            copied = true;
            // The other device's copy may be written here before the user's copy is made: the
            // user's copy is then a repeat, and the one entry is the other device's, new only if
            // this history did not hold the text yet.
            if (!holds(*d, text)) ++count_[d->name()];
        }
        // Or it may arrive after this device read its own copy: then both are kept.
        if (copied) {
            for (auto* d : {&t_.a, &t_.b}) slack_[d->name()] = 1;
        }
        std::thread on_b([&] { td_test::xclip_copy(t_.b.display(), text); });
        td_test::xclip_copy(t_.a.display(), text);
        on_b.join();
        for (auto* d : {&t_.a, &t_.b}) {
            if (!newest_becomes(*d, text)) return false;
            EXPECT_TRUE(d->clipboard_becomes(text, "", 2s))
                << d->name() << "'s clipboard holds " << td_test::xclip_paste(d->display());
            hold(*d, text);
        }
        return !::testing::Test::HasFailure();
    }

    bool restore(DeviceUnderTest& d, const std::string& text) {
        const std::string id = entry_of(d, text);
        EXPECT_FALSE(id.empty()) << d.name() << " holds no entry of " << text;
        if (id.empty()) return false;
        auto r = d.api().call("POST", "/clipboard/restore/" + id);
        EXPECT_EQ(r.result_int(), 200u) << r.body();
        if (r.result_int() != 200) return false;
        if (!newest_becomes(d, text)) return false;
        EXPECT_TRUE(d.clipboard_becomes(text, "", 2s)) << d.name() << "'s clipboard holds " << td_test::xclip_paste(d.display());
        clip_[d.name()] = text;
        return !::testing::Test::HasFailure();
    }

    void start_managers(int a, int b) {
        managers_.clear();
        for (auto [d, m] : {std::pair{&t_.a, a}, std::pair{&t_.b, b}}) {
            if (m != kNoManager) managers_.push_back(std::make_unique<Manager>(d->display(), kManagers[m]));
        }
    }

    // Once every manager has had its turn, each history holds exactly the entries the copies made:
    // an echo or a copy stored twice fails the step.
    bool counts_hold() {
        std::this_thread::sleep_for(700ms);
        for (auto* d : {&t_.a, &t_.b}) {
            const long n = d->entry_count();
            const long want = count_[d->name()], slack = std::exchange(slack_[d->name()], 0);
            EXPECT_TRUE(n >= want && n <= want + slack) << d->name() << "'s history holds " << n << " entries, not " << want;
            if (n < want || n > want + slack) return false;
            count_[d->name()] = n;
        }
        return true;
    }

    // Waits until the newest entry of `d` is `text`.
    bool newest_becomes(DeviceUnderTest& d, const std::string& text) {
        std::string newest;
        const bool became = td_e2e::poll_until(
            [&] {
                const auto page = d.api().get_data("/clipboard/entries?limit=1");
                newest = page.is_array() && !page.empty() ? page[0].value("preview", "") : "";
                return newest == text;
            },
            15s, 50ms);
        EXPECT_TRUE(became) << d.name() << "'s newest entry is \"" << newest << "\", not \"" << text << "\"";
        return became;
    }

    std::string entry_of(DeviceUnderTest& d, const std::string& text) {
        for (const auto& e : d.api().get_data("/clipboard/entries?limit=1000"))
            if (e.value("preview", "") == text) return e.value("id", "");
        return {};
    }

    bool holds(const DeviceUnderTest& d, const std::string& text) {
        const auto& h = held_[d.name()];
        return std::find(h.begin(), h.end(), text) != h.end();
    }

    void hold(const DeviceUnderTest& d, const std::string& text) {
        if (!holds(d, text)) held_[d.name()].push_back(text);
        clip_[d.name()] = text;
    }

    TwoDevices& t_;
    std::map<std::string, std::vector<std::string>> held_;
    std::map<std::string, std::string> clip_;  // what each clipboard holds
    std::map<std::string, long> count_;        // the entries each history must hold
    std::map<std::string, long> slack_;        // and how many more it may
    std::vector<std::unique_ptr<Manager>> managers_;
};

// The sequences the fault was found with: a restore, then the same text from the other device,
// then another copy and the first text again; and one text copied on both devices at once.
std::vector<Step> recipes() {
    return {
        {Op::CopyA, "recipe apple"},
        {Op::CopyA, "recipe banana"},
        {Op::RestoreB, "recipe apple"},
        {Op::CopyA, "recipe apple"},
        {Op::CopyB, "recipe cherry"},
        {Op::CopyB, "recipe apple"},
        {Op::CopyBoth, "recipe damson"},
        {Op::CopyA, "recipe elder"},
        {Op::CopyA, "recipe damson"},
        {Op::CopyBoth, "recipe fig"},
        {Op::CopyB, "recipe grape"},
        {Op::CopyB, "recipe fig"},
        {Op::RestoreA, "recipe grape"},
        {Op::CopyA, "recipe grape"},
        // A manager on both devices, then on one, then none.
        {Op::Managers, "", 0, 0},
        {Op::CopyA, "recipe hazel"},
        {Op::CopyB, "recipe ivy"},
        {Op::RestoreA, "recipe hazel"},
        {Op::Managers, "", kNoManager, 1},
        {Op::CopyA, "recipe juniper"},
        {Op::CopyB, "recipe kiwi"},
        {Op::Managers, "", kNoManager, kNoManager},
    };
}

std::uint32_t seed_from_env() {
    const char* s = std::getenv("TD_MODEL_SEED");
    return s != nullptr ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : 20261216u;
}

}  // namespace

TEST(TwoDevicesOwnWrites, NoCopyOfTheUsersIsTakenForTheDaemonsOwnWrite) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    const std::uint32_t seed = seed_from_env();
    constexpr int kRandomSteps = 140;
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    Model model(t);

    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    std::vector<Step> steps = recipes();
    std::vector<std::string> copied;  // every text copied so far, to copy again
    for (const auto& s : steps)
        if (!s.text.empty()) copied.push_back(s.text);

    int fresh = 0;
    std::vector<std::string> done;
    const std::size_t total = steps.size() + kRandomSteps;
    for (std::size_t i = 0; i < total; ++i) {
        if (i >= steps.size()) {
            // Chosen once the earlier steps ran: a restore picks from what the device holds now.
            Step next;
            const int roll = pick(100);
            const bool again = !copied.empty() && pick(100) < 40;
            const std::string text = again ? copied[pick(static_cast<int>(copied.size()))] : fmt::format("text {} of {}", ++fresh, seed);
            if (roll < 35) {
                next = {Op::CopyA, text};
            } else if (roll < 70) {
                next = {Op::CopyB, text};
            } else if (roll < 80) {
                next = {Op::CopyBoth, text};
            } else if (roll < 94) {
                const Op op = roll < 87 ? Op::RestoreA : Op::RestoreB;
                const auto& held = model.history(op == Op::RestoreA ? t.a : t.b);
                next = held.empty() ? Step{Op::CopyA, text} : Step{op, held[pick(static_cast<int>(held.size()))]};
            } else if (roll < 97) {
                auto manager = [&] { return pick(3) == 0 ? kNoManager : pick(static_cast<int>(std::size(kManagers))); };
                const int a = manager();
                next = {Op::Managers, "", a, manager()};
            } else {
                next = {Op::Pause, ""};
            }
            if (next.op == Op::CopyA || next.op == Op::CopyB || next.op == Op::CopyBoth) copied.push_back(next.text);
            steps.push_back(next);
        }
        const auto& step = steps[i];
        done.push_back(describe(step));
        if (!model.run(step)) {
            std::string trail;
            for (const auto& d : done) trail += "\n  " + d;
            FAIL() << "seed " << seed << " (TD_MODEL_SEED), step " << i << " failed; the steps so far:" << trail;
        }
    }
    EXPECT_GE(done.size(), 150u);
}

namespace {

// Frames of copies a device has taken in.
std::size_t frames_in(const DeviceUnderTest& d) { return d.logs("inbound: decoded V3 envelope").size(); }

// The text of a device's newest entry.
std::string newest(DeviceUnderTest& d) {
    const auto page = d.api().get_data("/clipboard/entries?limit=1");
    return page.is_array() && !page.empty() ? page[0].value("preview", "") : std::string();
}

// Both copies kept on both devices, each gone across once, and nothing more after.
void expect_both_copies_on_each(TwoDevices& t, long a_before, long b_before) {
    EXPECT_TRUE(td_e2e::poll_until([&] { return t.a.entry_count() == a_before + 2 && t.b.entry_count() == b_before + 2; },
                                   30s))
        << "A holds " << t.a.entry_count() - a_before << " new entries, B " << t.b.entry_count() - b_before;
    // Long enough for a late write or a late capture to show.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(t.a.entry_count(), a_before + 2);
    EXPECT_EQ(t.b.entry_count(), b_before + 2);
}

}  // namespace

// One copy with clipboard managers on both devices, or on one, is one entry on each device and one
// frame, whatever the managers do after it: the copy does not come back.
TEST(TwoDevicesOwnWrites, ClipboardManagersMakeNoCopyLoop) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    struct Row {
        int on_a, on_b;
    };
    std::vector<Row> rows;
    for (int m = 0; m < static_cast<int>(std::size(kManagers)); ++m) rows.push_back({m, m});
    rows.push_back({kNoManager, 0});
    rows.push_back({1, kNoManager});
    int n = 0;
    for (const auto& row : rows) {
        std::vector<std::unique_ptr<Manager>> managers;
        std::string names;
        for (auto [d, m] : {std::pair{&t.a, row.on_a}, std::pair{&t.b, row.on_b}}) {
            if (m == kNoManager) continue;
            managers.push_back(std::make_unique<Manager>(d->display(), kManagers[m]));
            names += " " + d->name() + ": " + managers.back()->describe();
        }
        for (auto [from, to] : {std::pair{&t.a, &t.b}, std::pair{&t.b, &t.a}}) {
            SCOPED_TRACE("managers" + names + "; copy on " + from->name());
            const long entries_from = from->entry_count(), entries_to = to->entry_count();
            const std::size_t frames_from = frames_in(*from), frames_to = frames_in(*to);
            const std::string text = fmt::format("managed copy {}", ++n);
            td_test::xclip_copy(from->display(), text);
            ASSERT_TRUE(to->clipboard_becomes(text, "", 5s)) << to->name() << " holds " << td_test::xclip_paste(to->display());
            // Long enough for every manager to take over and take again, and for a loop to go round.
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(from->entry_count(), entries_from + 1);
            EXPECT_EQ(to->entry_count(), entries_to + 1);
            EXPECT_EQ(frames_in(*to), frames_to + 1);
            EXPECT_EQ(frames_in(*from), frames_from);
            EXPECT_EQ(td_test::xclip_paste(from->display()), text);
        }
    }
}

// Managers that keep their own content and put it back a moment after the daemon writes a copy
// from the other device: what they put back is what the write replaced, no copy. One copy is one
// entry on each device and one frame, and no more follow, with such a manager on both devices or
// on the receiving one only, and when the receiving daemon was restarted while its manager held
// the clipboard (it has seen no change since).
TEST(TwoDevicesOwnWrites, ManagersPuttingBackTheirOwnContentMakeNoCopyLoop) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    const Manager::Options keeping{.delay = 100ms, .keeps_first = true};
    struct Row {
        const char* name;
        bool on_a_too, restart_b;
    };
    const Row rows[] = {{"managers on both", true, false},
                        {"manager on B only", false, false},
                        {"manager on B only, B restarted", false, true}};
    int n = 0;
    for (const auto& [name, on_a_too, restart_b] : rows) {
        SCOPED_TRACE(name);
        ++n;
        const std::string kept_b = fmt::format("kept on b {}", n), copied_a = fmt::format("copied on a {}", n);
        // B's manager keeps B's copy; A's, started once that copy is on A, keeps A's copy.
        Manager on_b(t.b.display(), keeping);
        ASSERT_GT(t.b.copy(kept_b), 0);
        ASSERT_TRUE(t.a.clipboard_becomes(kept_b, "", 5s));
        ASSERT_TRUE(td_e2e::poll_until([&] { return on_b.takeovers() == 1; }, 5s));
        std::optional<Manager> on_a;
        if (on_a_too) on_a.emplace(t.a.display(), keeping);
        std::this_thread::sleep_for(500ms);
        if (restart_b) {
            t.b.stop();
            t.b.start();
        }
        const long entries_a = t.a.entry_count(), entries_b = t.b.entry_count();
        const std::size_t frames_a = frames_in(t.a), frames_b = frames_in(t.b);
        td_test::xclip_copy(t.a.display(), copied_a);
        ASSERT_TRUE(td_e2e::poll_until([&] { return t.b.entry_count() == entries_b + 1; }, 5s));
        // Long enough for a loop to go round many times.
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(t.a.entry_count(), entries_a + 1);
        EXPECT_EQ(t.b.entry_count(), entries_b + 1);
        EXPECT_EQ(frames_in(t.b), frames_b + 1);
        EXPECT_EQ(frames_in(t.a), frames_a);
        EXPECT_EQ(td_test::xclip_paste(t.a.display()), copied_a);
        EXPECT_EQ(td_test::xclip_paste(t.b.display()), kept_b);
    }
}

// A restore asked for 0 to 10 ms after a copy: the copy is stored and sent, then the restore is
// applied, and the newest entry is what the clipboard holds.
TEST(TwoDevicesOwnWrites, ARestoreRightAfterACopyKeepsTheCopy) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    const std::string restored = "restored after a copy";
    ASSERT_GT(t.a.copy(restored), 0);
    ASSERT_TRUE(t.b.clipboard_becomes(restored, "", 5s));
    std::string id;
    for (const auto& e : t.a.api().get_data("/clipboard/entries?limit=10"))
        if (e.value("preview", "") == restored) id = e.value("id", "");
    ASSERT_FALSE(id.empty());
    // xclip returns before its child has taken the clipboard: the restore follows the owner's change.
    td_test::ClipboardOwnerWatch owners(t.a.display());
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        const long a_before = t.a.entry_count(), b_before = t.b.entry_count();
        const std::string copied = fmt::format("copied just before a restore {}", trial);
        owners.clear();
        td_test::xclip_copy(t.a.display(), copied);
        ASSERT_TRUE(owners.next(5s)) << "xclip did not take the clipboard";
        // Asked 0 to 10 ms after the copy.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (trial % 6)));
        auto r = t.a.api().call("POST", "/clipboard/restore/" + id);
        ASSERT_EQ(r.result_int(), 200u) << r.body();
        // The copy reached the other device, and was stored here.
        EXPECT_TRUE(t.b.clipboard_becomes(copied, "", 5s)) << "B holds " << td_test::xclip_paste(t.b.display());
        EXPECT_TRUE(td_e2e::poll_until([&] { return t.a.entry_count() == a_before + 1; }, 5s));
        EXPECT_EQ(t.b.entry_count(), b_before + 1);
        // The restore came after it: newest entry and clipboard agree on it (the entry is made the
        // newest where the watcher sees the restore's change, which may be after the answer).
        EXPECT_TRUE(t.a.clipboard_becomes(restored, "", 5s)) << "A holds " << td_test::xclip_paste(t.a.display());
        EXPECT_TRUE(td_e2e::poll_until([&] { return newest(t.a) == restored; }, 5s)) << "newest on A: " << newest(t.a);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(t.a.entry_count(), a_before + 1);
        EXPECT_EQ(newest(t.a), restored);
        EXPECT_EQ(td_test::xclip_paste(t.a.display()), restored);
        if (::testing::Test::HasFailure()) break;
    }
}

// A copy from the other device lands while a copy made here a moment before is still being read:
// its owner answers each request late, as a busy program does. The write reads that copy before
// it replaces it, the watcher stores it while the write waits, and the copy goes to the other
// device. After it all each device's newest entry is what its clipboard holds.
TEST(TwoDevicesOwnWrites, ACopyAppliedWhileALocalCopyIsReadLeavesTheNewestEntryOnTheClipboard) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        const std::string here = fmt::format("copied on A {}", trial), there = fmt::format("copied on B {}", trial);
        const long a_before = t.a.entry_count(), b_before = t.b.entry_count();
        td_test::SlowClipboardOwner slow(t.a.display(), here, 150ms);
        td_test::xclip_copy(t.b.display(), there);
        expect_both_copies_on_each(t, a_before, b_before);
        for (auto* d : {&t.a, &t.b}) {
            const std::string held = td_test::xclip_paste(d->display());
            EXPECT_TRUE(held == here || held == there) << d->name() << " holds " << held;
            EXPECT_EQ(newest(*d), held) << d->name();
        }
        if (::testing::Test::HasFailure()) break;
    }
}

// A copy made here just after one on the other device, too large to be kept aside (a long text, as
// an image), its owner answering each request late: the other device's copy arrives while this one
// is being read, is stored and replaces it, and this later copy is put back, as the write read it.
// Both devices end on it, newest entry and clipboard alike.
TEST(TwoDevicesOwnWrites, ALargeCopyHereLaterThanOneArrivingWhileItIsReadEndsOnBothDevices) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        const std::string there = fmt::format("copied on B {}", trial);
        const std::string begins = fmt::format("copied on A {}", trial);
        std::string here = begins + " ";
        while (here.size() < 300 * 1024) here += "and a long text after it ";
        const long a_before = t.a.entry_count(), b_before = t.b.entry_count();
        td_test::xclip_copy(t.b.display(), there);
        td_test::SlowClipboardOwner slow(t.a.display(), here, 150ms);
        expect_both_copies_on_each(t, a_before, b_before);
        for (auto* d : {&t.a, &t.b}) {
            const std::string held = td_test::xclip_paste(d->display());
            EXPECT_TRUE(held == here) << d->name() << " holds " << held.substr(0, 40);
            EXPECT_EQ(newest(*d).substr(0, begins.size()), begins) << d->name();
        }
        if (::testing::Test::HasFailure()) break;
    }
}

// Copies made on both devices a few milliseconds apart, each before the other's has arrived: both
// devices keep both, and end on the same one, newest entry and clipboard alike.
TEST(TwoDevicesOwnWrites, CopiesMadeOnBothDevicesAtOnceEndOnTheSameOne) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    for (int round = 0; round < 12; ++round) {
        const auto gap = std::chrono::milliseconds(2 * (round % 6));
        SCOPED_TRACE(fmt::format("round {}: A copies {} ms after B", round, gap.count()));
        const std::string on_a = fmt::format("copied on A in round {}", round), on_b = fmt::format("copied on B in round {}", round);
        const long a_before = t.a.entry_count(), b_before = t.b.entry_count();
        std::thread copy_on_b([&] { td_test::xclip_copy(t.b.display(), on_b); });
        std::this_thread::sleep_for(gap);
        td_test::xclip_copy(t.a.display(), on_a);
        copy_on_b.join();
        EXPECT_TRUE(td_e2e::poll_until([&] { return t.a.entry_count() == a_before + 2 && t.b.entry_count() == b_before + 2; },
                                       10s))
            << "A holds " << t.a.entry_count() - a_before << " new entries, B " << t.b.entry_count() - b_before;
        // Long enough for a late write to show.
        std::this_thread::sleep_for(1500ms);
        const std::string a_holds = td_test::xclip_paste(t.a.display()), b_holds = td_test::xclip_paste(t.b.display());
        EXPECT_TRUE(a_holds == on_a || a_holds == on_b) << "A holds " << a_holds;
        EXPECT_EQ(a_holds, b_holds);
        EXPECT_EQ(newest(t.a), a_holds);
        EXPECT_EQ(newest(t.b), b_holds);
        if (::testing::Test::HasFailure()) break;
    }
}

// After a restart the daemon knows what the clipboard holds: that content taken again, by the
// user copying it once more and by a clipboard manager taking that over, is no copy; nothing is
// stored or sent.
TEST(TwoDevicesOwnWrites, WhatTheClipboardHoldsAtARestartIsNoCopyWhenTakenAgain) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    Manager manager(t.a.display(), {.delay = 0ms, .offer = Manager::Offer::Same, .retake = 200ms});
    const std::string copied = "held across a restart";
    td_test::xclip_copy(t.a.display(), copied);
    ASSERT_TRUE(t.b.clipboard_becomes(copied, "", 5s));
    ASSERT_TRUE(td_e2e::poll_until([&] { return manager.takeovers() >= 2; }, 5s));
    const long a_before = t.a.entry_count(), b_before = t.b.entry_count();
    const std::size_t frames_b = frames_in(t.b);
    t.a.stop();
    t.a.start();
    td_test::xclip_copy(t.a.display(), copied);
    ASSERT_TRUE(td_e2e::poll_until([&] { return manager.takeovers() >= 4; }, 5s));
    // Long enough for a copy to be stored and sent.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(t.a.entry_count(), a_before);
    EXPECT_EQ(t.b.entry_count(), b_before);
    EXPECT_EQ(frames_in(t.b), frames_b);
    EXPECT_EQ(newest(t.a), copied);
}

}  // namespace two_devices_own_writes_test

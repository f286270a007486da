// A model of two users at two devices: random sequences of copies on either device, the same text
// copied on both at once, restores from either history, the same content again after other
// copies, and pauses. After each step the device where the user copied holds that copy as its
// newest entry, and the other device's clipboard holds it within 2 s: no copy of the user's is ever
// taken for the daemon's own write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "two_daemons.hpp"

namespace two_devices_own_writes_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

enum class Op { CopyA, CopyB, CopyBoth, RestoreA, RestoreB, Pause };

struct Step {
    Op op;
    std::string text;  // what is copied or restored
};

std::string describe(const Step& s) {
    switch (s.op) {
        case Op::CopyA: return "copy on A: " + s.text;
        case Op::CopyB: return "copy on B: " + s.text;
        case Op::CopyBoth: return "copy on both at once: " + s.text;
        case Op::RestoreA: return "restore on A: " + s.text;
        case Op::RestoreB: return "restore on B: " + s.text;
        case Op::Pause: return "pause";
    }
    return {};
}

class Model {
public:
    explicit Model(TwoDevices& t) : t_(t) {}

    // Runs one step and checks what it must leave; false (and the test failed) when it did not.
    bool run(const Step& s) {
        switch (s.op) {
            case Op::CopyA: return copy(t_.a, t_.b, s.text);
            case Op::CopyB: return copy(t_.b, t_.a, s.text);
            case Op::CopyBoth: return copy_on_both(s.text);
            case Op::RestoreA: return restore(t_.a, s.text);
            case Op::RestoreB: return restore(t_.b, s.text);
            case Op::Pause:
                // Time passing is the step: longer than any echo guard on a restore.
                std::this_thread::sleep_for(2200ms);
                return true;
        }
        return false;
    }

    // The texts `d` holds in its history.
    const std::vector<std::string>& history(const DeviceUnderTest& d) { return held_[d.name()]; }

private:
    bool copy(DeviceUnderTest& on, DeviceUnderTest& other, const std::string& text) {
        td_test::xclip_copy(on.display(), text);
        if (!newest_becomes(on, text)) return false;
        // Within 2 s of the copy being stored where it was made.
        EXPECT_TRUE(other.clipboard_becomes(text, "", 2s))
            << other.name() << "'s clipboard holds " << td_test::xclip_paste(other.display());
        if (::testing::Test::HasFailure()) return false;
        hold(on, text);
        hold(other, text);
        return true;
    }

    bool copy_on_both(const std::string& text) {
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
        return !::testing::Test::HasFailure();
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

    void hold(const DeviceUnderTest& d, const std::string& text) {
        auto& h = held_[d.name()];
        if (std::find(h.begin(), h.end(), text) == h.end()) h.push_back(text);
    }

    TwoDevices& t_;
    std::map<std::string, std::vector<std::string>> held_;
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
    constexpr int kRandomSteps = 110;
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    Model model(t);

    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    std::vector<Step> steps = recipes();
    std::vector<std::string> copied;  // every text copied so far, to copy again
    for (const auto& s : steps)
        if (s.op != Op::Pause) copied.push_back(s.text);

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
            } else if (roll < 96) {
                const Op op = roll < 88 ? Op::RestoreA : Op::RestoreB;
                const auto& held = model.history(op == Op::RestoreA ? t.a : t.b);
                next = held.empty() ? Step{Op::CopyA, text} : Step{op, held[pick(static_cast<int>(held.size()))]};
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
    EXPECT_GE(done.size(), 100u);
}

}  // namespace two_devices_own_writes_test

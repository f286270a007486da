// What the outbound planner lets through, over a settings fake that counts its loads.
#include <gtest/gtest.h>

#include <atomic>

#include "td_application/sync_planner/planner.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace sync_planner_planner_test {

namespace {

using td_application::sync_planner::planner::FileCandidate;
using td_application::sync_planner::planner::OutboundSyncPlanner;
using td_application::sync_planner::planner::PlannedFile;
using Origin = td_core::clipboard::ClipboardChangeOrigin;

// Loads are counted before the failure is decided, so an unreadable file counts as a load too. The
// counter is atomic because the coroutine may run on the runtime's worker thread while the test
// thread reads the result.
struct Settings final : td_core::SettingsPort {
    bool broken = false;
    td_core::Settings value;
    std::atomic<int> loads{0};
    boost::asio::awaitable<std::expected<td_core::Settings, tdlib::error::Error>> load() override {
        ++loads;
        if (broken) co_return std::unexpected(tdlib::error::Error::msg("settings.json: unreadable"));
        co_return value;
    }
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> save(const td_core::Settings&) override { co_return std::expected<void, tdlib::error::Error>{}; }
};

// The snapshot holds exactly one representation. The tests rely on that when they check that a
// plan which still sends the clipboard has kept its content.
td_core::clipboard::ClipboardSnapshot snapshot() {
    td_core::clipboard::ClipboardSnapshot s;
    s.representations.emplace_back(td_core::RepresentationId("r"), "text/uri-list", td_core::Bytes{'f'}, "text/uri-list");
    return s;
}

TEST(OutboundSyncPlanner, DecidesByOriginFileSyncAndSize) {
    // 6 GiB is 6442450944 bytes, above the limit of 5368709120 bytes (5 GiB) that another case
    // meets exactly. The limit itself is still allowed, so the comparison must not be a strict
    // "less than".
    constexpr std::uint64_t kSixGiB = 6ull << 30;
    // The extracted count is how many files the clipboard named, while the candidates are those
    // that could be read. The two must be passed separately: no candidates with a count of 1
    // suppresses the clipboard, but no candidates with a count of 0 is ordinary content and is
    // sent.
    struct Case {
        const char* name;
        Origin origin;
        bool settings_broken;
        bool file_sync;
        std::vector<FileCandidate> candidates;
        std::size_t extracted;
        bool sent;
        std::vector<std::string> planned;  // file names
        int loads;
    };
    // The clipboard is held back only if files were named, file sync applied and none was left to
    // send. With small.txt at 10 bytes and big.iso at 6 GiB, one file survives, so the clipboard
    // goes out with that file alone. With file sync off or unreadable settings the clipboard goes
    // out without files.
    const std::vector<Case> cases = {
        {"remote echo, even with unreadable settings", Origin::RemotePush, true, true, {{"/a", 1}}, 1, false, {}, 0},
        {"restore never sends files", Origin::LocalRestore, false, true, {{"/a", 1}}, 1, true, {}, 1},
        {"unreadable settings: list text only", Origin::LocalCapture, true, true, {{"/a", 1}}, 1, true, {}, 1},
        {"file sync off", Origin::LocalCapture, false, false, {{"/a", 1}}, 1, true, {}, 1},
        {"too large left out", Origin::LocalCapture, false, true, {{"/d/small.txt", 10}, {"/d/big.iso", kSixGiB}}, 2, true, {"small.txt"}, 1},
        {"exactly the limit kept", Origin::LocalCapture, false, true, {{"/d/five", 5368709120ull}}, 1, true, {"five"}, 1},
        {"only unreadable files: suppressed", Origin::LocalCapture, false, true, {}, 1, false, {}, 1},
        {"only too large files: suppressed", Origin::LocalCapture, false, true, {{"/d/big.iso", kSixGiB}}, 1, false, {}, 1},
        {"no file named", Origin::LocalCapture, false, true, {}, 0, true, {}, 1},
        {"no file named, file sync off", Origin::LocalCapture, false, false, {}, 0, true, {}, 1},
        {"no final component", Origin::LocalCapture, false, true, {{"/", 3}}, 1, true, {""}, 1},
    };
    tdlib::async::Runtime rt({.worker_threads = 1});
    for (const auto& c : cases) {
        auto settings = std::make_shared<Settings>();
        settings->broken = c.settings_broken;
        settings->value.file_sync.file_sync_enabled = c.file_sync;
        const OutboundSyncPlanner planner(settings);
        auto plan = rt.block_on(planner.plan(c.origin, snapshot(), c.candidates, c.extracted));
        EXPECT_EQ(plan.clipboard.has_value(), c.sent) << c.name;
        if (plan.clipboard) {
            EXPECT_EQ(plan.clipboard->representations.size(), 1u) << c.name;
        }
        std::vector<std::string> names;
        for (const auto& f : plan.files) names.push_back(f.file_name);
        EXPECT_EQ(names, c.planned) << c.name;
        // A remote push must be dropped before the settings are touched, hence 0 loads. The other
        // origins load them exactly once, even a restore, which plans no files.
        EXPECT_EQ(settings->loads.load(), c.loads) << c.name;
    }
}

TEST(OutboundSyncPlanner, UnreadableSettingsAreWarnedAbout) {
    auto& cap = td_test::log_capture();
    // Events captured earlier are dropped first, so the warning found below can only come from
    // this plan.
    cap.take();
    auto settings = std::make_shared<Settings>();
    settings->broken = true;
    tdlib::async::Runtime rt({.worker_threads = 1});
    // The planner is a temporary, but it lives until the whole expression ends. As block_on
    // returns only when the plan is done, the coroutine does not outlive it.
    auto plan = rt.block_on(OutboundSyncPlanner(settings).plan(Origin::LocalCapture, snapshot(), {{"/a", 1}}, 1));
    EXPECT_TRUE(plan.clipboard);
    auto warn = cap.find("OutboundSyncPlanner: failed to load settings; using safe defaults (clipboard sync allowed, no file sync)");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->target, "td_application::sync_planner::planner");
    EXPECT_NE(warn->field("error").find("unreadable"), std::string::npos);
}

TEST(OutboundSyncPlanner, FileNamesAreTheLastComponentWithInvalidUtf8Replaced) {
    auto settings = std::make_shared<Settings>();
    tdlib::async::Runtime rt({.worker_threads = 1});
    // The byte E9 followed by "s" is not valid UTF-8, while C3 A9 is a valid "é". Only the first
    // is replaced in the name, by EF BF BD (U+FFFD). The path keeps its original bytes, because a
    // repaired path would no longer name the file on disk.
    auto plan = rt.block_on(OutboundSyncPlanner(settings).plan(Origin::LocalCapture, snapshot(),
                                                               {{"/home/u/r\xE9sum\xC3\xA9.pdf", 4}}, 1));
    ASSERT_EQ(plan.files.size(), 1u);
    EXPECT_EQ(plan.files[0], (PlannedFile{"/home/u/r\xE9sum\xC3\xA9.pdf", "r\xEF\xBF\xBDsum\xC3\xA9.pdf", 4}));
}

}  // namespace

}  // namespace sync_planner_planner_test

// A clipboard manager that keeps its own content on a device: it puts that content back at once
// whenever another program, the daemon writing an entry from the other device included, takes the
// clipboard.
#include <gtest/gtest.h>

#include "td_test/clipboard_manager.hpp"
#include "two_daemons.hpp"

namespace kept_content_test {

using namespace std::chrono_literals;
using td_e2e::poll_until;

std::string newest_preview(td_e2e::DeviceUnderTest& d) {
    const auto page = d.api().get_data("/clipboard/entries?limit=1");
    if (!page.is_array() || page.empty()) return {};
    return page[0].value("preview", "");
}

// The entry from the other device stays in the history, below the copy the manager put back: the
// newest entry is what the clipboard holds.
TEST(KeptContent, ManagerPuttingBackTheUsersCopyOverAnEntryFromTheOtherDevice) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    td_e2e::TwoDevices two;
    ASSERT_TRUE(two.pair_and_start());
    td_test::ClipboardManager keeper(two.b.display(), {.keeps_first = true});
    ASSERT_GT(two.b.copy("kept on B"), 0);
    ASSERT_TRUE(poll_until([&] { return keeper.takeovers() == 1; }, 10s));

    const long on_b = two.b.entry_count();
    ASSERT_GT(two.a.copy("copied on A"), 0);
    ASSERT_TRUE(poll_until([&] { return two.b.entry_count() == on_b + 1; })) << "the entry from A did not reach B";
    ASSERT_TRUE(poll_until([&] { return keeper.takeovers() >= 2; }, 10s)) << "the manager did not put its content back";
    ASSERT_TRUE(two.b.clipboard_becomes("kept on B"));
    EXPECT_TRUE(poll_until([&] { return newest_preview(two.b) == "kept on B"; }, 10s))
        << "B's newest entry: " << newest_preview(two.b);
    EXPECT_EQ(two.b.entry_count(), on_b + 1);
    EXPECT_EQ(newest_preview(two.a), "copied on A");
}

}  // namespace kept_content_test

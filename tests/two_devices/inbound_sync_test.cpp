// A copy made on one daemon's display reaching the other daemon's history and clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "td_core/ids.hpp"
#include "two_daemons.hpp"

namespace two_devices_inbound_sync_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::TwoDevices;

// Passive mode only stops restoring history entries to the clipboard: entries from other devices
// are still written to it. They are indexed for search as they arrive.
TEST(TwoDevicesInbound, ACopyOnAReachesBsHistoryAndClipboardAlsoInPassiveMode) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    t.b.extra_env["TD_CLIPBOARD_MODE"] = "passive";
    ASSERT_TRUE(t.pair_and_start());
    const std::string text = "copied on A, pasted on B " + td_core::new_random_id();
    ASSERT_EQ(t.a.copy(text), 1);

    EXPECT_TRUE(td_e2e::poll_until([&] { return td_test::xclip_paste(t.b.display()) == text; }, 30s))
        << td_test::xclip_paste(t.b.display());
    EXPECT_EQ(t.b.entry_count(), 1);
    const auto applied = t.b.wait_for_log("inbound clipboard applied; broadcasting WS event");
    ASSERT_EQ(applied.size(), 1u);
    // Searchable on B like its own captures, without a rebuild.
    const std::string entry_id = applied[0].value("entry_id", "");
    EXPECT_TRUE(td_e2e::poll_until(
        [&] { return t.b.sql("SELECT count(*) FROM search_document WHERE entry_id = '" + entry_id + "'") == "1"; }, 30s));
    // B's own watcher saw its write as the echo it is: no second entry, nothing sent back to A.
    EXPECT_EQ(t.a.entry_count(), 1);
    EXPECT_EQ(t.b.entry_count(), 1);
}

}  // namespace

}  // namespace two_devices_inbound_sync_test

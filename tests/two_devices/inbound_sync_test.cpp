// A copy made on one daemon's display reaching the other daemon's history and clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// B's database refuses one write of an entry A sent (the preloaded failure library): the entry is
// stored all the same, once, and opens.
TEST(TwoDevicesInbound, AnEntryWhoseWriteFailsOnceIsStoredAllTheSame) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    for (const char* statement : {"INSERT INTO clipboard_event *", "INSERT INTO clipboard_entry *"}) {
        SCOPED_TRACE(statement);
        TwoDevices t;
        const auto armed = t.b.home().path() / "fail-armed";
        const auto fired = t.b.home().path() / "fail-fired";
        t.b.extra_env["LD_PRELOAD"] = TD_FAIL_ONCE_LIB;
        const char* asan = std::getenv("ASAN_OPTIONS");
        t.b.extra_env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        t.b.extra_env["TD_TEST_FAIL_OP"] = "sql";
        t.b.extra_env["TD_TEST_FAIL_MATCH"] = statement;
        t.b.extra_env["TD_TEST_FAIL_ARM"] = armed.string();
        t.b.extra_env["TD_TEST_FAIL_FIRED"] = fired.string();
        ASSERT_TRUE(t.pair_and_start());
        std::ofstream(armed) << "armed";
        const std::string text = "copied on A while B's disk hiccups " + td_core::new_random_id();
        ASSERT_EQ(t.a.copy(text), 1);

        EXPECT_TRUE(td_e2e::poll_until([&] { return td_test::xclip_paste(t.b.display()) == text; }, 30s));
        EXPECT_TRUE(std::filesystem::exists(fired)) << "the write did not fail";
        ASSERT_TRUE(td_e2e::poll_until([&] { return t.b.entry_count() == 1; }, 30s)) << t.b.entry_count();
        const auto listed = t.b.api().get_data("/clipboard/entries");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].value("preview", ""), text);
    }
}

}  // namespace

}  // namespace two_devices_inbound_sync_test

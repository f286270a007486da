/*
 * Runs clipboard_integration_mode over a table of unset, valid and malformed values, checking for
 * each both the mode returned and whether a warning was logged.
 */
#include "non_gui_runtime.hpp"

#include <gtest/gtest.h>

#include "td_test/log_capture.hpp"

namespace tests_non_gui_runtime_test {

using td_bootstrap::non_gui_runtime::clipboard_integration_mode;
using Mode = td_core::ClipboardIntegrationMode;

TEST(ClipboardMode, ParsesTrimmedCaseInsensitiveValuesAndWarnsOnOthers) {
    struct Case {
        // Unset and empty differ: both give full integration, but only the empty string warns.
        std::optional<std::string> value;
        Mode mode;
        bool warns;
    };
    const Case cases[] = {
        {std::nullopt, Mode::Full, false},
        {"full", Mode::Full, false},
        {"FuLL", Mode::Full, false},
        {"passive", Mode::Passive, false},
        {" PASSIVE ", Mode::Passive, false},
        {"\tpassive\n", Mode::Passive, false},
        {"\xc2\xa0passive", Mode::Passive, false},  // no-break space is white space too
        {"", Mode::Full, true},
        {"   ", Mode::Full, true},
        {"pasive", Mode::Full, true},
        {"passive full", Mode::Full, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        const std::string log = td_test::logged_while([&] { EXPECT_EQ(clipboard_integration_mode(c.value), c.mode); });
        // Compares two booleans, so a missing warning fails the test just as an unwanted one does.
        EXPECT_EQ(log.find("Invalid TD_CLIPBOARD_MODE value; falling back to full integration") != std::string::npos, c.warns)
            << log;
        if (c.warns) {
            // The value is logged as given, with its spaces. Dereferencing holds because the unset
            // case never warns.
            EXPECT_NE(log.find("td_clipboard_mode=" + *c.value), std::string::npos) << log;
        }
    }
}

}  // namespace tests_non_gui_runtime_test

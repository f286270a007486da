/*
 * Tests the settings reader and writer against each other, against a golden file and against
 * tables of good and bad JSON. Text goes through the reader to a settings value or to an error
 * with a message, line and column; values go through the writer to indented text, which is often
 * read back and compared. Two helpers unwrap results and record a failure without stopping the
 * test, and two shared JSON fragments keep the rows short. Only the golden comparison depends on
 * the environment, through the source directory.
 */
#include "td_core/settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include "td_test/temp_dir.hpp"

namespace tests_settings_test {

namespace {

using td_core::RetentionRule;
using td_core::Settings;
using td_core::SettingsDuration;
using td_core::ShortcutKey;

// Without the environment variable, the path starts from the parent of the working directory, so
// the test then has to run from a directory directly below the source root.
std::string golden(const std::string& name) {
    const char* root = std::getenv("TD_SOURCE_DIR");
    return td_test::read_file(std::filesystem::path(root ? root : "..") / "td-core/tests/golden" / name);
}

// Uses the non-fatal check because the fatal one cannot be used in a function that returns a
// value. On failure, default settings are returned so the caller can go on without dereferencing
// an error; the reported text shows which input was refused.
Settings read_ok(const std::string& text) {
    auto r = td_core::read_settings_json(text);
    EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().to_string());
    return r ? *r : Settings{};
}

// Works like the reading helper, with an empty string in place of the missing text.
std::string write_ok(const Settings& s) {
    auto w = td_core::write_settings_json(s);
    EXPECT_TRUE(w);
    return w ? *w : "";
}

TEST(SettingsJson, DefaultsWriteTheGoldenFileAndReadBack) {
    const std::string text = write_ok(Settings::defaults());
    // Compared as a whole, so indentation, key order and any final newline count. A changed
    // default value needs a matching change in the golden file.
    EXPECT_EQ(text, golden("settings.default.json"));
    EXPECT_EQ(read_ok(text), Settings::defaults());
    // Every section may be absent, and an absent one takes its defaults; naming the current schema
    // version changes nothing.
    EXPECT_EQ(read_ok("{}"), Settings::defaults());
    EXPECT_EQ(read_ok(R"({"schema_version": 1})"), Settings::defaults());
}

// Inputs that read, with what must hold of the result.
struct Reads {
    const char* what;
    std::string input;
    // A predicate lets a row look at just the fields its input affects, instead of spelling out a
    // complete settings value.
    std::function<bool(const Settings&)> check;
};

// Leaves out the telemetry and update channel fields so that rows can show their fallback or
// append them. The theme must stay last: one failure row cuts off the final six characters, the
// quoted word dark, to put another value there.
const std::string general_base = R"("auto_start":false,"silent_start":false,"auto_check_update":true,"theme":"dark")";
// Complete by itself, so a row that appends one of these fields again produces a duplicate.
const std::string pairing_base =
    R"("step_timeout":30,"user_verification_timeout":120,"session_timeout":300,"max_retries":3,"protocol_version":"1.0.0")";

TEST(SettingsJson, ReaderFallbacksAndForms) {
    // Telemetry falls back to true when absent. Repeats are treated in two ways: in the shortcut
    // map the later value wins, and unknown keys may repeat freely, while a repeated known field
    // is an error in the failure table. A schema version above the current one is kept as read,
    // not refused or lowered.
    const Reads cases[] = {
        {"general without telemetry_enabled", "{\"general\":{" + general_base + "}}",
         [](const Settings& s) { return s.general.telemetry_enabled && s.general.theme == td_core::Theme::Dark; }},
        {"sync without content_types", R"({"sync":{"auto_sync":false,"sync_frequency":"interval"}})",
         [](const Settings& s) {
             // The missing block equals a default-constructed one, while the two fields that were
             // given keep their values.
             return !s.sync.auto_sync && s.sync.sync_frequency == td_core::SyncFrequency::Interval &&
                    s.sync.content_types == td_core::ContentTypes{};
         }},
        {"security without auto_unlock_enabled",
         R"({"security":{"encryption_enabled":true,"passphrase_configured":true}})",
         [](const Settings& s) { return s.security.encryption_enabled && !s.security.auto_unlock_enabled; }},
        {"update_channel null and absent", "{\"general\":{" + general_base + R"(,"update_channel":null}})",
         [](const Settings& s) { return !s.general.update_channel; }},
        {"update_channel text", "{\"general\":{" + general_base + R"(,"update_channel":"rc"}})",
         [](const Settings& s) { return s.general.update_channel == td_core::UpdateChannel::Rc; }},
        {"shortcut forms, a repeated name keeps the later value",
         R"({"keyboard_shortcuts":{"copy":"Ctrl+C","paste":["Ctrl+V","Meta+V"],"none":[],"copy":"Alt+C"}})",
         [](const Settings& s) {
             // The repeated name leaves three entries, not four. A single string and a list are
             // distinct forms, and an empty list stays a list with no keys, not a missing entry.
             return s.keyboard_shortcuts.size() == 3 && s.keyboard_shortcuts.at("copy") == ShortcutKey{"Alt+C"} &&
                    s.keyboard_shortcuts.at("paste") == ShortcutKey{ShortcutKey::Multiple{"Ctrl+V", "Meta+V"}} &&
                    s.keyboard_shortcuts.at("none") == ShortcutKey{ShortcutKey::Multiple{}};
         }},
        {"unknown keys at every level", R"({"future":{"x":[1]},"future":2,"security":{"encryption_enabled":false,)"
                                        R"("passphrase_configured":false,"later":null}})",
         [](const Settings& s) { return s == Settings::defaults(); }},
        {"64-bit top", R"({"retention_policy":{"enabled":true,"rules":[{"by_total_size":{"max_bytes":)"
                       R"(18446744073709551615}},{"sensitive":{"max_age":18446744073709551615}}],)"
                       R"("skip_pinned":false,"evaluation":"all_match"}})",
         [](const Settings& s) {
             // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. It must arrive
             // exactly, both as a byte limit and as seconds; a detour through a double would round
             // it to 2^64.
             return s.retention_policy.rules ==
                        std::vector<RetentionRule>{
                            {RetentionRule::ByTotalSize{18446744073709551615u}},
                            {RetentionRule::Sensitive{SettingsDuration::from_secs(18446744073709551615u)}}} &&
                    s.retention_policy.evaluation == td_core::RetentionEvaluation::AllMatch;
         }},
        {"future schema version", R"({"schema_version":4294967295})",
         [](const Settings& s) { return s.schema_version == 4294967295u; }},
    };
    for (const auto& c : cases) {
        auto r = td_core::read_settings_json(c.input);
        ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
        // The label identifies the row, since a failed predicate by itself shows no values.
        EXPECT_TRUE(c.check(*r)) << c.what;
    }
}

struct Fails {
    const char* what;
    std::string input;
    std::string message;
    // Zero means the position is not checked. That is free to use as a marker because reported
    // lines and columns count from 1, as the empty input row shows.
    std::size_t line = 0;
    std::size_t column = 0;
};

TEST(SettingsJson, ReaderFailures) {
    // Checked positions point at the start of what is wrong: column 99 is the first digit of 256,
    // and column 77 is the closing brace at which the theme turns out to be missing. A repeated
    // field is reported before its value is examined, so the second max_retries gives a duplicate
    // error although 256 is also too large. Null does not count as absent: fields with a fallback
    // refuse it, unlike the optional update channel.
    const Fails cases[] = {
        {"general without theme",
         R"({"general":{"auto_start":false,"silent_start":false,"auto_check_update":true}})",
         "missing field `theme`", 1, 77},
        {"content_types without rich_text",
         R"({"sync":{"auto_sync":true,"sync_frequency":"realtime","content_types":)"
         R"({"text":true,"image":true,"link":true,"file":true,"code_snippet":true}}})",
         "missing field `rich_text`"},
        {"pairing without protocol_version",
         R"({"pairing":{"step_timeout":30,"user_verification_timeout":120,"session_timeout":300,"max_retries":3}})",
         "missing field `protocol_version`"},
        {"pairing without step_timeout",
         R"({"pairing":{"user_verification_timeout":120,"session_timeout":300,"max_retries":3,"protocol_version":""}})",
         "missing field `step_timeout`"},
        {"max_retries repeated", "{\"pairing\":{" + pairing_base + ",\"max_retries\":256}}", "duplicate field `max_retries`"},
        {"max_retries above u8",
         R"({"pairing":{"step_timeout":30,"user_verification_timeout":120,"session_timeout":300,)"
         R"("max_retries":256,"protocol_version":"1.0.0"}})",
         "invalid value: integer `256`, expected u8", 1, 99},
        {"fractional step_timeout",
         R"({"pairing":{"step_timeout":30.5,"user_verification_timeout":120,"session_timeout":300,)"
         R"("max_retries":3,"protocol_version":"1.0.0"}})",
         "invalid type: floating point `30.5`, expected u64", 1, 28},
        {"negative byte count",
         R"({"file_sync":{"file_sync_enabled":true,"small_file_threshold":-1,"max_file_size":1,)"
         R"("file_cache_quota_per_device":1,"file_retention_hours":1,"file_auto_cleanup":true}})",
         "invalid value: integer `-1`, expected u64"},
        {"file_retention_hours above u32",
         R"({"file_sync":{"file_sync_enabled":true,"small_file_threshold":1,"max_file_size":1,)"
         R"("file_cache_quota_per_device":1,"file_retention_hours":4294967296,"file_auto_cleanup":true}})",
         "invalid value: integer `4294967296`, expected u32"},
        {"schema_version negative", R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
        {"null on a fallback field", "{\"general\":{" + general_base + R"(,"telemetry_enabled":null}})",
         "invalid type: null, expected a boolean"},
        {"null on auto_unlock_enabled",
         R"({"security":{"encryption_enabled":true,"passphrase_configured":true,"auto_unlock_enabled":null}})",
         "invalid type: null, expected a boolean"},
        {"null content_types", R"({"sync":{"auto_sync":true,"sync_frequency":"realtime","content_types":null}})",
         "invalid type: null, expected struct ContentTypes"},
        {"null section", R"({"general":null})", "invalid type: null, expected struct GeneralSettings", 1, 12},
        {"enum text case", "{\"general\":{" + general_base.substr(0, general_base.size() - 6) + "\"Dark\"}}",
         "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
        {"bare rule tag",
         R"({"retention_policy":{"enabled":true,"rules":["by_age"],"skip_pinned":true,"evaluation":"any_match"}})",
         "invalid type: unit variant, expected struct variant"},
        {"unknown rule tag",
         R"({"retention_policy":{"enabled":true,"rules":[{"by_day":{}}],"skip_pinned":true,"evaluation":"any_match"}})",
         "unknown variant `by_day`, expected one of `by_age`, `by_count`, `by_content_type`, `by_total_size`, "
         "`sensitive`",
         1, 47},
        {"rule with two kinds",
         R"({"retention_policy":{"enabled":true,"rules":[{"by_count":{"max_items":1},"by_age":{"max_age":1}}],)"
         R"("skip_pinned":true,"evaluation":"any_match"}})",
         "invalid length 2, expected map with a single key"},
        {"rule missing its field",
         R"({"retention_policy":{"enabled":true,"rules":[{"by_content_type":{"max_age":1}}],)"
         R"("skip_pinned":true,"evaluation":"any_match"}})",
         "missing field `content_type`"},
        {"shortcut number", R"({"keyboard_shortcuts":{"copy":5}})",
         "data did not match any variant of untagged enum ShortcutKey", 1, 31},
        {"shortcut list of numbers", R"({"keyboard_shortcuts":{"copy":["a",1]}})",
         "data did not match any variant of untagged enum ShortcutKey"},
        {"general twice", "{\"general\":{" + general_base + "},\n \"general\":{" + general_base + "}}",
         "duplicate field `general`", 2, 2},
        {"text after the root", "{} {}", "trailing characters", 1, 4},
        {"empty input", "", "EOF while parsing a value", 1, 1},
        {"root not an object", "[]", "invalid type: sequence, expected struct Settings"},
    };
    for (const auto& c : cases) {
        auto r = td_core::read_settings_json(c.input);
        ASSERT_FALSE(r) << c.what;
        // The full message is compared, including the expected type or the list of known names, so
        // adding an enum value means editing the text here.
        EXPECT_EQ(r.error().message, c.message) << c.what;
        if (c.line) {
            EXPECT_EQ(r.error().line, c.line) << c.what;
            EXPECT_EQ(r.error().column, c.column) << c.what;
        }
    }
}

// Settings store whole seconds, so the fraction has to be settled when writing.
TEST(SettingsJson, DurationsRoundHalfUpAndSaturate) {
    struct Case {
        // Given as seconds and nanoseconds.
        SettingsDuration d;
        // Whole seconds expected after the round trip. Half a second goes up, so 1.5 becomes 2,
        // while 1.499999999 becomes 1. At the largest 64-bit value there is no room to round up,
        // so it stays there and does not wrap to 0.
        std::uint64_t written;
    } cases[] = {
        {{1, 500'000'000}, 2},
        {{1, 499'999'999}, 1},
        {{1, 400'000'000}, 1},
        {{0, 999'999'999}, 1},
        {{std::numeric_limits<std::uint64_t>::max(), 999'999'999}, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        Settings s;
        // One duration field stands in for the rounding; the rest of the settings are left as
        // constructed.
        s.pairing.step_timeout = c.d;
        Settings back = read_ok(write_ok(s));
        EXPECT_EQ(back.pairing.step_timeout, SettingsDuration::from_secs(c.written)) << c.d.seconds << "." << c.d.nanos;
    }
}

TEST(SettingsJson, RoundTripKeepsRuleOrderAndDropsUnknownKeys) {
    Settings s;
    // The quotes inside the name must be escaped when written, or the text could not be read back.
    s.general.device_name = "laptop \"one\"";
    s.general.update_channel = td_core::UpdateChannel::Beta;
    // The kinds are deliberately mixed, and the list is compared in sequence, so sorting or
    // grouping them would fail. 2592000 seconds are 30 days. The content type rule sets just the
    // image flag and leaves its other flags at their defaults.
    s.retention_policy.rules = {{RetentionRule::ByCount{500}},
                                {RetentionRule::ByAge{SettingsDuration::from_secs(2592000)}},
                                {RetentionRule::ByContentType{{.image = false}, SettingsDuration::from_secs(60)}}};
    s.keyboard_shortcuts = {{"copy", ShortcutKey{"Ctrl+C"}},
                            {"paste", ShortcutKey{ShortcutKey::Multiple{"Ctrl+V", "Meta+V"}}}};
    const std::string text = write_ok(s);
    // Pins the indentation of two spaces per level: the content type key sits five levels deep and
    // so starts after ten spaces.
    EXPECT_NE(text.find(R"("by_content_type": {
          "content_type": {)"),
              std::string::npos)
        << text;
    // Lists are spread over lines with one item on each, even when short: items at six spaces, the
    // closing bracket at four.
    EXPECT_NE(text.find(R"("paste": [
      "Ctrl+V",
      "Meta+V"
    ])"),
              std::string::npos)
        << text;
    // Equality of the whole value covers what the two searches above do not, such as the device
    // name, the channel and the single-string shortcut.
    EXPECT_EQ(read_ok(text), s);

    // The unknown section is accepted on reading but not kept, so saving settings from a newer
    // schema drops the parts this one does not know.
    Settings with_future = read_ok(R"({"future_section":{"a":1}})");
    EXPECT_EQ(write_ok(with_future).find("future_section"), std::string::npos);
}

}  // namespace

}  // namespace tests_settings_test

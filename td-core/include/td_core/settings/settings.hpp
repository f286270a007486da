/*
 * Models the user's preferences as plain value structs whose member initializers are the defaults,
 * and tells the JSON library how to read and write each of them. Overloads taking a Tag do the
 * telling: json_record for structs, json_enum for enums, and json_read with json_write for the
 * types that need their own form. The Settings record at the end ties the sections into one
 * document. Defaults live in two places, the initializers for values built in code and `otherwise`
 * for members absent from a document, so a change to one usually needs the other checked.
 */
#pragma once
// The user-settings document ("settings.json"): eight sections, their defaults, and the JSON
// form (the reader's fallbacks for absent members, the writer's fixed key order).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td_core/settings/content_types.hpp"
#include "tdlib/json/record.hpp"

namespace td_core {

// A span of time as unsigned whole seconds plus nanoseconds (the settings hold the full 64-bit
// range of seconds, which std::chrono::seconds cannot).
struct SettingsDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // 0..999'999'999

    static constexpr SettingsDuration from_secs(std::uint64_t s) { return {s, 0}; }
    // Whole seconds, half a second or more rounding up; saturates at the top of the range.
    std::uint64_t rounded_seconds() const;
    // Compares the two fields as they stand: {1, 0} and {0, 1'000'000'000} would be unequal though
    // they last equally long. Keeping nanos below a full second makes equality mean equal length.
    friend bool operator==(const SettingsDuration&, const SettingsDuration&) = default;
};
// Durations have this function pair instead of a json_record, so their JSON form is set by the
// function bodies and not by the field names above.
tdlib::json::Result<SettingsDuration> json_read(tdlib::json::Tag<SettingsDuration>, const tdlib::json::Value& v);
tdlib::json::Json json_write(const SettingsDuration& d);

enum class Theme { Light, Dark, System };
enum class UpdateChannel { Stable, Alpha, Beta, Rc };
enum class SyncFrequency { Realtime, Interval };
enum class RetentionEvaluation { AnyMatch, AllMatch };

// Documents hold these texts, not enumerator numbers. Reordering the enum is therefore harmless,
// while changing a text stops documents saved with the old one from matching. A new enumerator
// needs a row here too.
inline constexpr tdlib::json::EnumText<Theme> theme_texts[] = {
    {Theme::Light, "light"}, {Theme::Dark, "dark"}, {Theme::System, "system"}};
inline constexpr tdlib::json::EnumText<UpdateChannel> update_channel_texts[] = {
    {UpdateChannel::Stable, "stable"}, {UpdateChannel::Alpha, "alpha"}, {UpdateChannel::Beta, "beta"},
    {UpdateChannel::Rc, "rc"}};
inline constexpr tdlib::json::EnumText<SyncFrequency> sync_frequency_texts[] = {
    {SyncFrequency::Realtime, "realtime"}, {SyncFrequency::Interval, "interval"}};
inline constexpr tdlib::json::EnumText<RetentionEvaluation> retention_evaluation_texts[] = {
    {RetentionEvaluation::AnyMatch, "any_match"}, {RetentionEvaluation::AllMatch, "all_match"}};

// The tag parameter carries no data; its type alone selects the overload, which pairs the enum's
// name with its text table.
inline tdlib::json::EnumDesc<Theme> json_enum(tdlib::json::Tag<Theme>) { return {"Theme", theme_texts}; }
inline tdlib::json::EnumDesc<UpdateChannel> json_enum(tdlib::json::Tag<UpdateChannel>) {
    return {"UpdateChannel", update_channel_texts};
}
inline tdlib::json::EnumDesc<SyncFrequency> json_enum(tdlib::json::Tag<SyncFrequency>) {
    return {"SyncFrequency", sync_frequency_texts};
}
inline tdlib::json::EnumDesc<RetentionEvaluation> json_enum(tdlib::json::Tag<RetentionEvaluation>) {
    return {"RetentionEvaluation", retention_evaluation_texts};
}

struct GeneralSettings {
    bool auto_start = false;
    bool silent_start = false;
    bool auto_check_update = true;
    Theme theme = Theme::System;
    // The optional members separate "never chosen" from any chosen value, including an empty
    // string.
    std::optional<std::string> theme_color;
    std::optional<std::string> language;
    // The name this device introduces itself with to other devices; pairing needs it.
    std::optional<std::string> device_name;
    // Empty by default and not Stable, so that no choice can be told from an explicit choice of
    // the stable channel.
    std::optional<UpdateChannel> update_channel;
    // The record below repeats this default in `otherwise(true)`, so a `general` object without
    // the member also reads as enabled. Change both together.
    bool telemetry_enabled = true;
    friend bool operator==(const GeneralSettings&, const GeneralSettings&) = default;
};

struct SyncSettings {
    bool auto_sync = true;
    SyncFrequency sync_frequency = SyncFrequency::Realtime;
    ContentTypes content_types;
    friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

// One retention condition, told apart by its variant alternative and not by its numbers: ByAge and
// Sensitive both hold only a max_age, yet two rules with the same age and different alternatives
// are unequal.
struct RetentionRule {
    struct ByAge {
        SettingsDuration max_age;
        friend bool operator==(const ByAge&, const ByAge&) = default;
    };
    struct ByCount {
        std::uint64_t max_items = 0;
        friend bool operator==(const ByCount&, const ByCount&) = default;
    };
    struct ByContentType {
        // A set of six switches despite the singular name, so one rule can name several kinds. All
        // of them start on: a rule meant for images alone has to turn the other five off.
        ContentTypes content_type;
        SettingsDuration max_age;
        friend bool operator==(const ByContentType&, const ByContentType&) = default;
    };
    struct ByTotalSize {
        std::uint64_t max_bytes = 0;
        friend bool operator==(const ByTotalSize&, const ByTotalSize&) = default;
    };
    struct Sensitive {
        SettingsDuration max_age;
        friend bool operator==(const Sensitive&, const Sensitive&) = default;
    };
    using Kind = std::variant<ByAge, ByCount, ByContentType, ByTotalSize, Sensitive>;

    // Default construction picks the first alternative, ByAge with an age of zero, so set the
    // intended alternative explicitly when building a rule.
    Kind kind;
    friend bool operator==(const RetentionRule&, const RetentionRule&) = default;
};
// A variant has no single field list to describe, so the rule gets its own reader and writer; the
// records further down describe only the contents of each alternative.
tdlib::json::Result<RetentionRule> json_read(tdlib::json::Tag<RetentionRule>, const tdlib::json::Value& v);
tdlib::json::Json json_write(const RetentionRule& rule);

struct RetentionPolicy {
    bool enabled = true;
    // A default-constructed policy already has the default rules. A policy without rules needs an
    // explicitly assigned empty vector.
    std::vector<RetentionRule> rules = default_rules();
    bool skip_pinned = true;
    RetentionEvaluation evaluation = RetentionEvaluation::AnyMatch;

    // The empty braces run the member initializers above, which keeps them the one place where
    // these defaults are written.
    static RetentionPolicy defaults() { return {}; }
    // By age 30 days, then by count 500.
    static std::vector<RetentionRule> default_rules();
    friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

struct SecuritySettings {
    bool encryption_enabled = false;
    bool passphrase_configured = false;
    bool auto_unlock_enabled = false;
    friend bool operator==(const SecuritySettings&, const SecuritySettings&) = default;
};

struct PairingSettings {
    SettingsDuration step_timeout = SettingsDuration::from_secs(30);
    SettingsDuration user_verification_timeout = SettingsDuration::from_secs(120);
    SettingsDuration session_timeout = SettingsDuration::from_secs(300);
    // Eight bits wide, so the setting cannot go above 255.
    std::uint8_t max_retries = 3;
    std::string protocol_version = "1.0.0";

    static PairingSettings defaults() { return {}; }
    friend bool operator==(const PairingSettings&, const PairingSettings&) = default;
};

struct FileSyncSettings {
    bool file_sync_enabled = true;
    std::uint64_t small_file_threshold = 10485760;        // 10 MiB
    // 5 × 1024 × 1024 × 1024 is past 4294967295, the largest 32-bit unsigned value, so the byte
    // count has to stay 64 bits wide.
    std::uint64_t max_file_size = 5368709120;             // 5 GiB
    std::uint64_t file_cache_quota_per_device = 524288000;  // 500 MiB
    std::uint32_t file_retention_hours = 24;
    bool file_auto_cleanup = true;
    friend bool operator==(const FileSyncSettings&, const FileSyncSettings&) = default;
};

// One keyboard-shortcut value: one key combination (Single) or alternatives (Multiple).
struct ShortcutKey {
    using Single = std::string;
    using Multiple = std::vector<std::string>;
    // The two forms stay distinct: a Single "a" and a Multiple holding just "a" are unequal. A
    // default-constructed key is an empty Single.
    std::variant<Single, Multiple> value;
    friend bool operator==(const ShortcutKey&, const ShortcutKey&) = default;
};
tdlib::json::Result<ShortcutKey> json_read(tdlib::json::Tag<ShortcutKey>, const tdlib::json::Value& v);
tdlib::json::Json json_write(const ShortcutKey& key);

// Used both as the version of newly built settings and as the version assumed for a document that
// has none. Raising it therefore also makes documents without the member read as the new version.
inline constexpr std::uint32_t current_settings_schema_version = 1;

struct Settings {
    std::uint32_t schema_version = current_settings_schema_version;
    GeneralSettings general;
    SyncSettings sync;
    RetentionPolicy retention_policy;
    SecuritySettings security;
    PairingSettings pairing;
    // An ordered map, so iteration follows the sorted action names and not the order in which they
    // were added.
    std::map<std::string, ShortcutKey> keyboard_shortcuts;
    FileSyncSettings file_sync;

    static Settings defaults() { return {}; }
    friend bool operator==(const Settings&, const Settings&) = default;
};

// Only telemetry_enabled has a fallback. A member such as auto_start has none here, although the
// struct gives it an initializer: a document without `general` gets all the defaults, but a
// `general` object that is present must carry auto_start itself.
inline auto json_record(tdlib::json::Tag<GeneralSettings>) {
    using tdlib::json::field;
    using S = GeneralSettings;
    return tdlib::json::record<S>(
        "GeneralSettings", field("auto_start", &S::auto_start), field("silent_start", &S::silent_start),
        field("auto_check_update", &S::auto_check_update), field("theme", &S::theme),
        field("theme_color", &S::theme_color), field("language", &S::language), field("device_name", &S::device_name),
        field("update_channel", &S::update_channel), field("telemetry_enabled", &S::telemetry_enabled).otherwise(true));
}

// The fallback turns all six content switches on when `content_types` is absent as a whole. It
// does not fill in a single switch missing from an object that is present.
inline auto json_record(tdlib::json::Tag<SyncSettings>) {
    using tdlib::json::field;
    using S = SyncSettings;
    return tdlib::json::record<S>("SyncSettings", field("auto_sync", &S::auto_sync),
                                  field("sync_frequency", &S::sync_frequency),
                                  field("content_types", &S::content_types).otherwise(ContentTypes{}));
}

// The records for the rule alternatives cover just the fields inside one alternative; choosing the
// alternative is left to json_read for RetentionRule.
inline auto json_record(tdlib::json::Tag<RetentionRule::ByAge>) {
    using R = RetentionRule::ByAge;
    return tdlib::json::record<R>("ByAge", tdlib::json::field("max_age", &R::max_age));
}
inline auto json_record(tdlib::json::Tag<RetentionRule::ByCount>) {
    using R = RetentionRule::ByCount;
    return tdlib::json::record<R>("ByCount", tdlib::json::field("max_items", &R::max_items));
}
inline auto json_record(tdlib::json::Tag<RetentionRule::ByContentType>) {
    using R = RetentionRule::ByContentType;
    return tdlib::json::record<R>("ByContentType", tdlib::json::field("content_type", &R::content_type),
                                  tdlib::json::field("max_age", &R::max_age));
}
inline auto json_record(tdlib::json::Tag<RetentionRule::ByTotalSize>) {
    using R = RetentionRule::ByTotalSize;
    return tdlib::json::record<R>("ByTotalSize", tdlib::json::field("max_bytes", &R::max_bytes));
}
inline auto json_record(tdlib::json::Tag<RetentionRule::Sensitive>) {
    using R = RetentionRule::Sensitive;
    return tdlib::json::record<R>("Sensitive", tdlib::json::field("max_age", &R::max_age));
}

// No field here has a fallback, so the default rules reach a document only when the whole
// `retention_policy` member is absent, through the Settings record.
inline auto json_record(tdlib::json::Tag<RetentionPolicy>) {
    using tdlib::json::field;
    using S = RetentionPolicy;
    return tdlib::json::record<S>("RetentionPolicy", field("enabled", &S::enabled), field("rules", &S::rules),
                                  field("skip_pinned", &S::skip_pinned), field("evaluation", &S::evaluation));
}

// Documents without auto_unlock_enabled read as false, the same as the struct's initializer; the
// other two switches have no such fallback.
inline auto json_record(tdlib::json::Tag<SecuritySettings>) {
    using tdlib::json::field;
    using S = SecuritySettings;
    return tdlib::json::record<S>("SecuritySettings", field("encryption_enabled", &S::encryption_enabled),
                                  field("passphrase_configured", &S::passphrase_configured),
                                  field("auto_unlock_enabled", &S::auto_unlock_enabled).otherwise(false));
}

inline auto json_record(tdlib::json::Tag<PairingSettings>) {
    using tdlib::json::field;
    using S = PairingSettings;
    return tdlib::json::record<S>("PairingSettings", field("step_timeout", &S::step_timeout),
                                  field("user_verification_timeout", &S::user_verification_timeout),
                                  field("session_timeout", &S::session_timeout),
                                  field("max_retries", &S::max_retries),
                                  field("protocol_version", &S::protocol_version));
}

inline auto json_record(tdlib::json::Tag<FileSyncSettings>) {
    using tdlib::json::field;
    using S = FileSyncSettings;
    return tdlib::json::record<S>(
        "FileSyncSettings", field("file_sync_enabled", &S::file_sync_enabled),
        field("small_file_threshold", &S::small_file_threshold), field("max_file_size", &S::max_file_size),
        field("file_cache_quota_per_device", &S::file_cache_quota_per_device),
        field("file_retention_hours", &S::file_retention_hours), field("file_auto_cleanup", &S::file_auto_cleanup));
}

// Every member has a fallback, so the document {} reads as the same value as Settings::defaults(),
// with schema version 1 and no shortcuts. A fallback replaces a whole absent section and is not
// merged into one that is partly filled, so a new field in a section needs its own `otherwise` for
// older documents to stay readable.
inline auto json_record(tdlib::json::Tag<Settings>) {
    using tdlib::json::field;
    using S = Settings;
    return tdlib::json::record<S>(
        "Settings", field("schema_version", &S::schema_version).otherwise(current_settings_schema_version),
        field("general", &S::general).otherwise(GeneralSettings{}), field("sync", &S::sync).otherwise(SyncSettings{}),
        field("retention_policy", &S::retention_policy).otherwise(RetentionPolicy::defaults()),
        field("security", &S::security).otherwise(SecuritySettings{}),
        field("pairing", &S::pairing).otherwise(PairingSettings::defaults()),
        field("keyboard_shortcuts", &S::keyboard_shortcuts).otherwise({}),
        field("file_sync", &S::file_sync).otherwise(FileSyncSettings{}));
}

// The text of "settings.json": the pretty layout, keys in declaration order, every field written.
tdlib::json::Result<std::string> write_settings_json(const Settings& settings);
// Reads a settings document; the first fault ends the read, with its line and column.
tdlib::json::Result<Settings> read_settings_json(std::string_view text);

}  // namespace td_core

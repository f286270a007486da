/*
 * Carries the settings document and a member's sync preferences between C++ and JSON. Plain
 * structs are paired with json_record overloads that bind JSON names to members; the enumerations,
 * retention rules and shortcuts have json_read and json_write functions instead. On the way out,
 * to_settings_dto and to_member_sync_preferences_dto fill complete records for writing. On the way
 * in, a patch record is read first and then converted for the application facades, with empty
 * optionals standing for what the client left alone. Where a record accepts an array, its field
 * order is part of the wire format.
 */
#pragma once
// The settings document and a member's sync preferences as the local API writes them, and the
// patch records clients change them with. The API spells some values differently from the
// settings file ("byAge", "anyMatch"), so these records have codecs of their own and convert to
// and from the core records by meaning.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "td_application/facade/roster/facade.hpp"
#include "td_application/facade/settings/facade.hpp"
#include "td_core/records/peers.hpp"
#include "td_core/settings/settings.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::dto {

namespace json = tdlib::json;

// Enumerations: written as their spelling; read from the spelling or from an object whose one
// member is named by a spelling and holds null.
enum class ThemeDto { Light, Dark, System };
// GeneralSettingsDto holds this as an optional, so "no channel chosen" is a state of its own and
// not the same as Stable.
enum class UpdateChannelDto { Stable, Alpha, Beta, Rc };
// Interval carries no period: neither sync record has a member for one.
enum class SyncFrequencyDto { Realtime, Interval };
enum class RuleEvaluationDto { AnyMatch, AllMatch };

// The tag picks the overload, because C++ cannot overload on the return type alone.
// Argument-dependent lookup finds these functions through the tag's template argument, so they
// must stay in the namespace of their types. Reading can fail and returns a Result; writing has no
// error path.
json::Result<ThemeDto> json_read(json::Tag<ThemeDto>, const json::Value& v);
json::Json json_write(const ThemeDto& v);
json::Result<UpdateChannelDto> json_read(json::Tag<UpdateChannelDto>, const json::Value& v);
json::Json json_write(const UpdateChannelDto& v);
json::Result<SyncFrequencyDto> json_read(json::Tag<SyncFrequencyDto>, const json::Value& v);
json::Json json_write(const SyncFrequencyDto& v);
json::Result<RuleEvaluationDto> json_read(json::Tag<RuleEvaluationDto>, const json::Value& v);
json::Json json_write(const RuleEvaluationDto& v);

// The six switches; inside a rule all six are required.
struct ContentTypesDto {
    // All six switches start on, so a default-built record excludes no content type. A patch uses
    // ContentTypesPatchDto instead, where a switch can also be left unsaid.
    bool text = true;
    bool image = true;
    bool link = true;
    bool file = true;
    bool code_snippet = true;
    bool rich_text = true;
    // Needed by ByContentType, whose own defaulted comparison would be deleted if this record
    // could not be compared.
    friend bool operator==(const ContentTypesDto&, const ContentTypesDto&) = default;
};
inline auto json_record(json::Tag<ContentTypesDto>) {
    using json::field;
    using R = ContentTypesDto;
    // The array form takes its meaning from this order: [true,false,true,true,true,true] turns off
    // image alone. Since all six are booleans, swapping two fields here would silently change what
    // such an array says.
    return json::record<R>("ContentTypesDto", field("text", &R::text), field("image", &R::image),
                           field("link", &R::link), field("file", &R::file), field("codeSnippet", &R::code_snippet),
                           field("richText", &R::rich_text))
        .accept_array();
}

// One retention rule: an object with one member named by the variant, holding the variant's
// fields (snake_case, durations in whole seconds).
struct RetentionRuleDto {
    struct ByAge {
        // Thirty days is 30 * 86400 = 2592000.
        std::uint64_t max_age = 0;
        friend bool operator==(const ByAge&, const ByAge&) = default;
    };
    struct ByCount {
        std::uint64_t max_items = 0;
        friend bool operator==(const ByCount&, const ByCount&) = default;
    };
    // The one alternative that nests a record. Its own names are snake_case while the switches
    // inside keep their API names, so "codeSnippet" appears within "content_type".
    struct ByContentType {
        ContentTypesDto content_type;
        std::uint64_t max_age = 0;
        friend bool operator==(const ByContentType&, const ByContentType&) = default;
    };
    struct ByTotalSize {
        // A limit of 500 MiB is 500 * 1048576 = 524288000.
        std::uint64_t max_bytes = 0;
        friend bool operator==(const ByTotalSize&, const ByTotalSize&) = default;
    };
    // Has the same shape as ByAge, so in JSON only the member name around it tells the two apart.
    // In C++ the variant's index does, and a ByAge and a Sensitive with equal max_age compare
    // unequal.
    struct Sensitive {
        std::uint64_t max_age = 0;
        friend bool operator==(const Sensitive&, const Sensitive&) = default;
    };
    // A default-built rule holds the first alternative, ByAge with max_age 0, so code that builds
    // a rule must assign kind. Moving another alternative to the front would change that default.
    std::variant<ByAge, ByCount, ByContentType, ByTotalSize, Sensitive> kind;
    friend bool operator==(const RetentionRuleDto&, const RetentionRuleDto&) = default;
};
// This and the next four overloads describe the inner object alone. The outer member that names
// the variant belongs to the json_read and json_write of RetentionRuleDto.
inline auto json_record(json::Tag<RetentionRuleDto::ByAge>) {
    using R = RetentionRuleDto::ByAge;
    // With the array form, [3600] reads as a max_age of one hour.
    return json::record<R>("RetentionRuleDto::ByAge", json::field("max_age", &R::max_age)).accept_array();
}
inline auto json_record(json::Tag<RetentionRuleDto::ByCount>) {
    using R = RetentionRuleDto::ByCount;
    return json::record<R>("RetentionRuleDto::ByCount", json::field("max_items", &R::max_items)).accept_array();
}
inline auto json_record(json::Tag<RetentionRuleDto::ByContentType>) {
    using R = RetentionRuleDto::ByContentType;
    // In array form the switches come first and the age second, and the switches may themselves be
    // an array: [[true,true,true,true,true,true],3600].
    return json::record<R>("RetentionRuleDto::ByContentType", json::field("content_type", &R::content_type),
                           json::field("max_age", &R::max_age))
        .accept_array();
}
inline auto json_record(json::Tag<RetentionRuleDto::ByTotalSize>) {
    using R = RetentionRuleDto::ByTotalSize;
    return json::record<R>("RetentionRuleDto::ByTotalSize", json::field("max_bytes", &R::max_bytes)).accept_array();
}
inline auto json_record(json::Tag<RetentionRuleDto::Sensitive>) {
    using R = RetentionRuleDto::Sensitive;
    return json::record<R>("RetentionRuleDto::Sensitive", json::field("max_age", &R::max_age)).accept_array();
}
// Written by hand because the member to expect depends on the variant held, which a fixed field
// list cannot express. A new alternative needs its own json_record above and handling in both
// functions.
json::Result<RetentionRuleDto> json_read(json::Tag<RetentionRuleDto>, const json::Value& v);
json::Json json_write(const RetentionRuleDto& rule);

// One shortcut: a string for one key combination, an array of strings for alternatives.
struct ShortcutKeyDto {
    // Keeps the form as well as the content: "Ctrl+K" and ["Ctrl+K"] hold different alternatives
    // and compare unequal. A default-built key is an empty string.
    std::variant<std::string, std::vector<std::string>> value;
    friend bool operator==(const ShortcutKeyDto&, const ShortcutKeyDto&) = default;
};
json::Result<ShortcutKeyDto> json_read(json::Tag<ShortcutKeyDto>, const json::Value& v);
json::Json json_write(const ShortcutKeyDto& key);

// ---- The written settings document: every member, absent optionals as null.

struct GeneralSettingsDto {
    bool auto_start = false;
    bool silent_start = false;
    bool auto_check_update = true;
    ThemeDto theme = ThemeDto::System;
    std::optional<std::string> theme_color;
    std::optional<std::string> language;
    std::optional<std::string> device_name;
    std::optional<UpdateChannelDto> update_channel;
    bool telemetry_enabled = true;
};
inline auto json_record(json::Tag<GeneralSettingsDto>) {
    using json::field;
    using R = GeneralSettingsDto;
    // Without accept_array, in contrast to the patch record of the same section: the document is
    // described as an object, and its field order carries no meaning for a reader who goes by
    // name.
    return json::record<R>("GeneralSettingsDto", field("autoStart", &R::auto_start),
                           field("silentStart", &R::silent_start), field("autoCheckUpdate", &R::auto_check_update),
                           field("theme", &R::theme), field("themeColor", &R::theme_color),
                           field("language", &R::language), field("deviceName", &R::device_name),
                           field("updateChannel", &R::update_channel), field("telemetryEnabled", &R::telemetry_enabled));
}

struct SyncSettingsDto {
    bool auto_sync = true;
    SyncFrequencyDto sync_frequency = SyncFrequencyDto::Realtime;
    // The complete switches; the patch counterpart nests ContentTypesPatchDto so that one switch
    // can change without the others being sent.
    ContentTypesDto content_types;
};
inline auto json_record(json::Tag<SyncSettingsDto>) {
    using json::field;
    using R = SyncSettingsDto;
    return json::record<R>("SyncSettingsDto", field("autoSync", &R::auto_sync),
                           field("syncFrequency", &R::sync_frequency), field("contentTypes", &R::content_types));
}

struct RetentionPolicyDto {
    bool enabled = true;
    // May be empty while enabled is true, as in a default-built record, so the flag alone does not
    // tell whether there is a rule to apply.
    std::vector<RetentionRuleDto> rules;
    bool skip_pinned = true;
    RuleEvaluationDto evaluation = RuleEvaluationDto::AnyMatch;
};
inline auto json_record(json::Tag<RetentionPolicyDto>) {
    using json::field;
    using R = RetentionPolicyDto;
    return json::record<R>("RetentionPolicyDto", field("enabled", &R::enabled), field("rules", &R::rules),
                           field("skipPinned", &R::skip_pinned), field("evaluation", &R::evaluation));
}

struct SecuritySettingsDto {
    bool encryption_enabled = false;
    // Tells clients whether a passphrase exists without carrying it. The patch record has no such
    // member, so this flag cannot be set through an update.
    bool passphrase_configured = false;
    bool auto_unlock_enabled = false;
};
inline auto json_record(json::Tag<SecuritySettingsDto>) {
    using json::field;
    using R = SecuritySettingsDto;
    return json::record<R>("SecuritySettingsDto", field("encryptionEnabled", &R::encryption_enabled),
                           field("passphraseConfigured", &R::passphrase_configured),
                           field("autoUnlockEnabled", &R::auto_unlock_enabled));
}

// Rounding makes a step timeout of 1499 ms show as 1 and one of 1500 ms as 2. A client that sends
// the shown number back in a patch can therefore replace a fractional value with a whole one.
struct PairingSettingsDto {
    std::uint64_t step_timeout = 0;  // whole seconds, half up
    std::uint64_t user_verification_timeout = 0;
    std::uint64_t session_timeout = 0;
    std::uint8_t max_retries = 0;
    // Shown to clients but not changeable by them: PairingSettingsPatchDto has no counterpart.
    std::string protocol_version;
};
inline auto json_record(json::Tag<PairingSettingsDto>) {
    using json::field;
    using R = PairingSettingsDto;
    return json::record<R>("PairingSettingsDto", field("stepTimeout", &R::step_timeout),
                           field("userVerificationTimeout", &R::user_verification_timeout),
                           field("sessionTimeout", &R::session_timeout), field("maxRetries", &R::max_retries),
                           field("protocolVersion", &R::protocol_version));
}

struct FileSyncSettingsDto {
    bool file_sync_enabled = true;
    std::uint64_t small_file_threshold = 0;
    std::uint64_t max_file_size = 0;
    std::uint64_t file_cache_quota_per_device = 0;
    // Counted in hours, unlike the ages in retention rules and the pairing timeouts, which are in
    // seconds: 72 is three days.
    std::uint32_t file_retention_hours = 0;
    bool file_auto_cleanup = true;
};
inline auto json_record(json::Tag<FileSyncSettingsDto>) {
    using json::field;
    using R = FileSyncSettingsDto;
    return json::record<R>("FileSyncSettingsDto", field("fileSyncEnabled", &R::file_sync_enabled),
                           field("smallFileThreshold", &R::small_file_threshold),
                           field("maxFileSize", &R::max_file_size),
                           field("fileCacheQuotaPerDevice", &R::file_cache_quota_per_device),
                           field("fileRetentionHours", &R::file_retention_hours),
                           field("fileAutoCleanup", &R::file_auto_cleanup));
}

struct SettingsDto {
    std::uint32_t schema_version = 0;
    GeneralSettingsDto general;
    SyncSettingsDto sync;
    RetentionPolicyDto retention_policy;
    SecuritySettingsDto security;
    PairingSettingsDto pairing;
    // Keyed by shortcut name, so names are unique and iterate in sorted order. Values are not
    // optional here: a shortcut that was removed has no entry, and null has a meaning only in the
    // patch.
    std::map<std::string, ShortcutKeyDto> keyboard_shortcuts;
    FileSyncSettingsDto file_sync;
};
inline auto json_record(json::Tag<SettingsDto>) {
    using json::field;
    using R = SettingsDto;
    return json::record<R>("SettingsDto", field("schemaVersion", &R::schema_version), field("general", &R::general),
                           field("sync", &R::sync), field("retentionPolicy", &R::retention_policy),
                           field("security", &R::security), field("pairing", &R::pairing),
                           field("keyboardShortcuts", &R::keyboard_shortcuts), field("fileSync", &R::file_sync));
}

// The two directions are independent: each has its own main switch and its own set of content
// types, so changing what is sent leaves what is received as it was.
struct MemberSyncPreferencesDto {
    bool send_enabled = true;
    bool receive_enabled = true;
    ContentTypesDto send_content_types;
    ContentTypesDto receive_content_types;
};
inline auto json_record(json::Tag<MemberSyncPreferencesDto>) {
    using json::field;
    using R = MemberSyncPreferencesDto;
    return json::record<R>("MemberSyncPreferencesDto", field("sendEnabled", &R::send_enabled),
                           field("receiveEnabled", &R::receive_enabled),
                           field("sendContentTypes", &R::send_content_types),
                           field("receiveContentTypes", &R::receive_content_types));
}

// ---- The patch records: every member optional, null read as absent.

struct ContentTypesPatchDto {
    // Each switch has three states: on, off, or not mentioned. {"image":false} sets image to false
    // and leaves the other five empty, which must not be taken for false.
    std::optional<bool> text;
    std::optional<bool> image;
    std::optional<bool> link;
    std::optional<bool> file;
    std::optional<bool> code_snippet;
    std::optional<bool> rich_text;
};
inline auto json_record(json::Tag<ContentTypesPatchDto>) {
    using json::field;
    using R = ContentTypesPatchDto;
    // Uses the same order as ContentTypesDto, so one array layout fits both. Keep the two lists in
    // step.
    return json::record<R>("ContentTypesPatchDto", field("text", &R::text), field("image", &R::image),
                           field("link", &R::link), field("file", &R::file), field("codeSnippet", &R::code_snippet),
                           field("richText", &R::rich_text))
        .accept_array();
}

struct GeneralSettingsPatchDto {
    std::optional<bool> auto_start;
    std::optional<bool> silent_start;
    std::optional<bool> auto_check_update;
    std::optional<ThemeDto> theme;
    // One optional cannot tell a null from a missing key, so sending null for the colour,
    // language, device name or channel asks for no change; it is not a request to unset the value.
    std::optional<std::string> theme_color;
    std::optional<std::string> language;
    std::optional<std::string> device_name;
    std::optional<UpdateChannelDto> update_channel;
    std::optional<bool> telemetry_enabled;
};
inline auto json_record(json::Tag<GeneralSettingsPatchDto>) {
    using json::field;
    using R = GeneralSettingsPatchDto;
    // Nine positions in the order of GeneralSettingsDto. A field added in the middle would shift
    // the later positions for clients that send arrays.
    return json::record<R>("GeneralSettingsPatchDto", field("autoStart", &R::auto_start),
                           field("silentStart", &R::silent_start), field("autoCheckUpdate", &R::auto_check_update),
                           field("theme", &R::theme), field("themeColor", &R::theme_color),
                           field("language", &R::language), field("deviceName", &R::device_name),
                           field("updateChannel", &R::update_channel), field("telemetryEnabled", &R::telemetry_enabled))
        .accept_array();
}

struct SyncSettingsPatchDto {
    std::optional<bool> auto_sync;
    std::optional<SyncFrequencyDto> sync_frequency;
    // A missing "contentTypes" leaves this empty, while {} gives a record with six empty switches.
    // Neither names a switch to change.
    std::optional<ContentTypesPatchDto> content_types;
};
inline auto json_record(json::Tag<SyncSettingsPatchDto>) {
    using json::field;
    using R = SyncSettingsPatchDto;
    return json::record<R>("SyncSettingsPatchDto", field("autoSync", &R::auto_sync),
                           field("syncFrequency", &R::sync_frequency), field("contentTypes", &R::content_types))
        .accept_array();
}

// Rules are replaced, not merged, as they have no identity to address them by. Leaving out "rules"
// keeps the list, [] empties it, and sending one rule drops the others.
struct RetentionPolicyPatchDto {
    std::optional<bool> enabled;
    std::optional<std::vector<RetentionRuleDto>> rules;  // the complete new list
    std::optional<bool> skip_pinned;
    std::optional<RuleEvaluationDto> evaluation;
};
inline auto json_record(json::Tag<RetentionPolicyPatchDto>) {
    using json::field;
    using R = RetentionPolicyPatchDto;
    return json::record<R>("RetentionPolicyPatchDto", field("enabled", &R::enabled), field("rules", &R::rules),
                           field("skipPinned", &R::skip_pinned), field("evaluation", &R::evaluation))
        .accept_array();
}

// Ordered unlike the document; the array form may stop before `passphrase`.
struct SecuritySettingsPatchDto {
    std::optional<bool> encryption_enabled;
    std::optional<bool> auto_unlock_enabled;
    std::optional<std::string> passphrase;  // read, then dropped: an update never touches the passphrase
};
inline auto json_record(json::Tag<SecuritySettingsPatchDto>) {
    using json::field;
    using R = SecuritySettingsPatchDto;
    // Both [true,false] and [true,false,null] are accepted. The 2 below counts the leading fields
    // that an array must hold, so it has to be revisited whenever this list changes.
    return json::record<R>("SecuritySettingsPatchDto", field("encryptionEnabled", &R::encryption_enabled),
                           field("autoUnlockEnabled", &R::auto_unlock_enabled), field("passphrase", &R::passphrase))
        .accept_array()
        .array_may_end_after(2);
}

struct PairingSettingsPatchDto {
    std::optional<std::uint64_t> step_timeout;  // exact seconds
    std::optional<std::uint64_t> user_verification_timeout;
    std::optional<std::uint64_t> session_timeout;
    // Eight bits wide, so 255 is the largest value that can be expressed.
    std::optional<std::uint8_t> max_retries;
};
inline auto json_record(json::Tag<PairingSettingsPatchDto>) {
    using json::field;
    using R = PairingSettingsPatchDto;
    return json::record<R>("PairingSettingsPatchDto", field("stepTimeout", &R::step_timeout),
                           field("userVerificationTimeout", &R::user_verification_timeout),
                           field("sessionTimeout", &R::session_timeout), field("maxRetries", &R::max_retries))
        .accept_array();
}

// An empty optional means something different here than in the other patch records: it asks for
// removal, not for no change. Code that walks the map must not skip such entries. A name without
// an entry is not mentioned at all.
struct KeyboardShortcutsPatchDto {
    // Required; a later entry of the same name wins; null removes the shortcut.
    std::map<std::string, std::optional<ShortcutKeyDto>> shortcuts;
};
inline auto json_record(json::Tag<KeyboardShortcutsPatchDto>) {
    using R = KeyboardShortcutsPatchDto;
    // The patch has one level more than the document, where "keyboardShortcuts" is the map itself.
    // Removing a shortcut named "open" reads {"keyboardShortcuts":{"shortcuts":{"open":null}}}.
    return json::record<R>("KeyboardShortcutsPatchDto", json::field("shortcuts", &R::shortcuts)).accept_array();
}

struct FileSyncSettingsPatchDto {
    std::optional<bool> file_sync_enabled;
    // The number types match those of FileSyncSettingsDto, so a value shown in the document also
    // fits when it is sent back.
    std::optional<std::uint64_t> small_file_threshold;
    std::optional<std::uint64_t> max_file_size;
    std::optional<std::uint64_t> file_cache_quota_per_device;
    std::optional<std::uint32_t> file_retention_hours;
    std::optional<bool> file_auto_cleanup;
};
inline auto json_record(json::Tag<FileSyncSettingsPatchDto>) {
    using json::field;
    using R = FileSyncSettingsPatchDto;
    return json::record<R>("FileSyncSettingsPatchDto", field("fileSyncEnabled", &R::file_sync_enabled),
                           field("smallFileThreshold", &R::small_file_threshold),
                           field("maxFileSize", &R::max_file_size),
                           field("fileCacheQuotaPerDevice", &R::file_cache_quota_per_device),
                           field("fileRetentionHours", &R::file_retention_hours),
                           field("fileAutoCleanup", &R::file_auto_cleanup))
        .accept_array();
}

// Members other than the seven sections ("schemaVersion" among them) are ignored.
struct SettingsPatchDto {
    // Absence works on two levels. {"sync":{"autoSync":false}} fills sync alone, and within it
    // auto_sync alone; the other six sections stay empty.
    std::optional<GeneralSettingsPatchDto> general;
    std::optional<SyncSettingsPatchDto> sync;
    std::optional<RetentionPolicyPatchDto> retention_policy;
    std::optional<SecuritySettingsPatchDto> security;
    std::optional<PairingSettingsPatchDto> pairing;
    std::optional<KeyboardShortcutsPatchDto> keyboard_shortcuts;
    std::optional<FileSyncSettingsPatchDto> file_sync;
};
inline auto json_record(json::Tag<SettingsPatchDto>) {
    using json::field;
    using R = SettingsPatchDto;
    // In array form general comes first, since the schema version is not a field of the patch.
    return json::record<R>("SettingsPatchDto", field("general", &R::general), field("sync", &R::sync),
                           field("retentionPolicy", &R::retention_policy), field("security", &R::security),
                           field("pairing", &R::pairing), field("keyboardShortcuts", &R::keyboard_shortcuts),
                           field("fileSync", &R::file_sync))
        .accept_array();
}

struct MemberSyncPreferencesPatchDto {
    std::optional<bool> send_enabled;
    std::optional<bool> receive_enabled;
    // Nested patches, so a client can switch one content type in one direction without repeating
    // the rest.
    std::optional<ContentTypesPatchDto> send_content_types;
    std::optional<ContentTypesPatchDto> receive_content_types;
};
inline auto json_record(json::Tag<MemberSyncPreferencesPatchDto>) {
    using json::field;
    using R = MemberSyncPreferencesPatchDto;
    return json::record<R>("MemberSyncPreferencesPatchDto", field("sendEnabled", &R::send_enabled),
                           field("receiveEnabled", &R::receive_enabled),
                           field("sendContentTypes", &R::send_content_types),
                           field("receiveContentTypes", &R::receive_content_types))
        .accept_array();
}

// ---- Conversions, member by member.

SettingsDto to_settings_dto(const td_application::facade::settings::facade::SettingsDto& settings);
// Fills both directions in full, so clients get the effective value of each switch and need no
// defaults of their own.
MemberSyncPreferencesDto to_member_sync_preferences_dto(const td_core::MemberSyncPreferences& prefs);
// Durations become exact seconds; the passphrase goes no further.
td_application::facade::settings::facade::SettingsUpdate to_settings_update(SettingsPatchDto patch);
// Must carry empty optionals over as empty, since filling in a default would turn "not mentioned"
// into a change. The patch is only read here, while to_settings_update takes its own copy and may
// move strings, rules and shortcuts out of it.
td_application::facade::roster::facade::MemberSyncPreferencesPatch to_member_sync_preferences_patch(
    const MemberSyncPreferencesPatchDto& patch);

}  // namespace td_webserver::api::dto

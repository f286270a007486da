/*
 * Converts settings between JSON, the API's DTOs and the core or facade types. An incoming patch
 * ends in to_settings_update or to_member_sync_preferences_patch, and outgoing settings start in
 * the matching to_..._dto functions. These larger conversions lean on the small to_dto and to_core
 * overloads, while json_read and json_write handle the enumerations, retention rules and shortcut
 * keys, whose JSON form is not a plain record. Spelling tables serve both reading and writing.
 * Nothing here keeps state between calls, and an omitted patch value stays an empty optional, so
 * it remains distinct from one that was given.
 */
#include "td_webserver/api/dto/settings.hpp"

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace td_webserver::api::dto {
namespace {

namespace facade = td_application::facade::settings::facade;
using td_core::RetentionRule;
using td_core::SettingsDuration;

// Inherits the call operators of its lambdas so that std::visit can choose one by the
// alternative's type. An alternative that no lambda accepts stops compilation, which is how a new
// retention rule kind makes itself known in the conversions below.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelt out for the compilers that do not deduce an aggregate's arguments yet (clang 16, which the
// co_await check reads the code with).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Lists the accepted words for an unknown-variant error. The result holds views into the table,
// not copies, so the table's text must outlive it; the tables passed here are namespace-scope
// constants.
template <class E>
std::vector<std::string_view> spellings_of(std::span<const json::EnumText<E>> texts) {
    std::vector<std::string_view> out;
    for (const auto& t : texts) out.push_back(t.text);
    return out;
}

// A spelling, or {"<spelling>": null}; anything but a string or an object is not an enumeration
// at all, so it is refused like malformed text.
template <class E>
json::Result<E> read_spelling(const json::Value& v, std::string_view name, std::span<const json::EnumText<E>> texts) {
    // Compares exact text, so case matters: "dark" is found in the theme table and "Dark" is not.
    auto find = [&](std::string_view s) -> std::optional<E> {
        for (const auto& t : texts)
            if (t.text == s) return t.value;
        return std::nullopt;
    };
    if (v.is_string()) {
        if (auto e = find(v.as_string())) return *e;
        return std::unexpected(json::unknown_variant(v, spellings_of(texts)));
    }
    // The name is checked before the value. With the theme table, {"dark": null} reads as Dark,
    // {"dark": 1} is refused for its value, and {"blue": 1} is refused as an unknown name.
    if (v.is_object() && v.members().size() == 1) {
        const json::Member& m = v.members().front();
        auto e = find(m.key);
        if (!e) return std::unexpected(json::unknown_variant(m.key, m.key_position, spellings_of(texts)));
        if (!m.value.is_null()) return std::unexpected(json::invalid_type(m.value, "unit variant"));
        return *e;
    }
    // An object gets here with no members or with more than one, and its error reports that count.
    // Numbers, arrays, booleans and null get the type error, the one place where the name argument
    // is used.
    json::Error e = v.is_object() ? json::invalid_length(v.members().size(), v.position(), "map with a single key")
                                  : json::invalid_type(v, "enum " + std::string(name));
    // Overrides the class for these wrong-shaped values; the unknown-spelling and non-null errors
    // returned above keep the class they were built with.
    e.error_class = json::ErrorClass::Syntax;
    return std::unexpected(std::move(e));
}

// The inverse of read_spelling, and it writes the plain string form, so a value read as {"light":
// null} goes back out as "light".
template <class E>
json::Json write_spelling(E value, std::span<const json::EnumText<E>> texts) {
    for (const auto& t : texts)
        if (t.value == value) return json::Json(std::string(t.text));
    // Reached when the table has no row for the value. A new enumerator therefore needs a table
    // row, or it is written as null, which read_spelling does not accept.
    return json::Json(nullptr);
}

// These tables are the wire spellings in both directions: changing a text changes what clients
// must send as well as what they receive.
constexpr json::EnumText<ThemeDto> kThemes[] = {
    {ThemeDto::Light, "light"}, {ThemeDto::Dark, "dark"}, {ThemeDto::System, "system"}};
constexpr json::EnumText<UpdateChannelDto> kChannels[] = {{UpdateChannelDto::Stable, "stable"},
                                                          {UpdateChannelDto::Alpha, "alpha"},
                                                          {UpdateChannelDto::Beta, "beta"},
                                                          {UpdateChannelDto::Rc, "rc"}};
constexpr json::EnumText<SyncFrequencyDto> kFrequencies[] = {{SyncFrequencyDto::Realtime, "realtime"},
                                                             {SyncFrequencyDto::Interval, "interval"}};
constexpr json::EnumText<RuleEvaluationDto> kEvaluations[] = {{RuleEvaluationDto::AnyMatch, "anyMatch"},
                                                              {RuleEvaluationDto::AllMatch, "allMatch"}};

// In the order of the variant's alternatives.
constexpr std::array<std::string_view, 5> kRuleVariants = {"byAge", "byCount", "byContentType", "byTotalSize",
                                                           "sensitive"};

// Turns a run-time index into a compile-time alternative by trying I = 0, 1, 2 and so on. For
// index 2 the calls with I = 0 and I = 1 pass the work on, and the call with I = 2 decodes the
// fields as the ByContentType alternative.
template <std::size_t I>
json::Result<RetentionRuleDto> read_rule_variant(std::size_t index, const json::Value& fields) {
    using Kind = decltype(RetentionRuleDto::kind);
    if constexpr (I < std::variant_size_v<Kind>) {
        if (index != I) return read_rule_variant<I + 1>(index, fields);
        auto r = json::decode<std::variant_alternative_t<I, Kind>>(fields);
        // Adds the variant's name to the error's path, so a bad field inside "byAge" is reported
        // as lying under "byAge".
        if (!r) return std::unexpected(std::move(r.error()).in_member(kRuleVariants[I]));
        return RetentionRuleDto{std::move(*r)};
    } else {
        return std::unexpected(json::Error{"retention rule variant out of range"});
    }
}

// ---- core → API

ThemeDto to_dto(td_core::Theme t) {
    // System leaves the switch by break and shares the final return with values that match no
    // enumerator, so the function returns a valid theme for whatever number it is given.
    switch (t) {
        case td_core::Theme::Light: return ThemeDto::Light;
        case td_core::Theme::Dark: return ThemeDto::Dark;
        case td_core::Theme::System: break;
    }
    return ThemeDto::System;
}

// Built like the theme conversion, with Rc as the shared final return: a value outside the
// enumeration comes out as Rc, not as Stable.
UpdateChannelDto to_dto(td_core::UpdateChannel c) {
    switch (c) {
        case td_core::UpdateChannel::Stable: return UpdateChannelDto::Stable;
        case td_core::UpdateChannel::Alpha: return UpdateChannelDto::Alpha;
        case td_core::UpdateChannel::Beta: return UpdateChannelDto::Beta;
        case td_core::UpdateChannel::Rc: break;
    }
    return UpdateChannelDto::Rc;
}

SyncFrequencyDto to_dto(td_core::SyncFrequency f) {
    // A two-way choice: whatever is not Interval becomes Realtime, so a third frequency would need
    // its own case here and in to_core.
    return f == td_core::SyncFrequency::Interval ? SyncFrequencyDto::Interval : SyncFrequencyDto::Realtime;
}

// AllMatch is the tested value and everything else becomes AnyMatch; to_core uses the same default
// in the other direction.
RuleEvaluationDto to_dto(td_core::RetentionEvaluation e) {
    return e == td_core::RetentionEvaluation::AllMatch ? RuleEvaluationDto::AllMatch : RuleEvaluationDto::AnyMatch;
}

// Members are filled by position, so the order here must follow the declaration order of the
// target struct. The two to_core overloads for content types depend on the same order.
ContentTypesDto to_dto(const td_core::ContentTypes& c) {
    return {c.text, c.image, c.link, c.file, c.code_snippet, c.rich_text};
}

// Durations leave as whole seconds through rounded_seconds(), while counts and byte sizes pass
// unchanged. A fraction of a second in a core duration therefore does not survive a trip through
// the API and back.
RetentionRuleDto to_dto(const RetentionRule& rule) {
    using R = RetentionRuleDto;
    return std::visit(Overloaded{
                          [](const RetentionRule::ByAge& r) { return R{R::ByAge{r.max_age.rounded_seconds()}}; },
                          [](const RetentionRule::ByCount& r) { return R{R::ByCount{r.max_items}}; },
                          [](const RetentionRule::ByContentType& r) {
                              return R{R::ByContentType{to_dto(r.content_type), r.max_age.rounded_seconds()}};
                          },
                          [](const RetentionRule::ByTotalSize& r) { return R{R::ByTotalSize{r.max_bytes}}; },
                          [](const RetentionRule::Sensitive& r) { return R{R::Sensitive{r.max_age.rounded_seconds()}}; },
                      },
                      rule.kind);
}

// Rewraps whichever alternative is held without looking at it, which requires the core and API
// variants to offer matching alternatives.
ShortcutKeyDto to_dto(const td_core::ShortcutKey& key) {
    return std::visit([](const auto& k) { return ShortcutKeyDto{k}; }, key.value);
}

// ---- API → core

td_core::Theme to_core(ThemeDto t) {
    // Mirrors the opposite conversion, including its fallback, so the three named themes survive a
    // round trip unchanged.
    switch (t) {
        case ThemeDto::Light: return td_core::Theme::Light;
        case ThemeDto::Dark: return td_core::Theme::Dark;
        case ThemeDto::System: break;
    }
    return td_core::Theme::System;
}

td_core::UpdateChannel to_core(UpdateChannelDto c) {
    switch (c) {
        case UpdateChannelDto::Stable: return td_core::UpdateChannel::Stable;
        case UpdateChannelDto::Alpha: return td_core::UpdateChannel::Alpha;
        case UpdateChannelDto::Beta: return td_core::UpdateChannel::Beta;
        case UpdateChannelDto::Rc: break;
    }
    return td_core::UpdateChannel::Rc;
}

td_core::SyncFrequency to_core(SyncFrequencyDto f) {
    return f == SyncFrequencyDto::Interval ? td_core::SyncFrequency::Interval : td_core::SyncFrequency::Realtime;
}

td_core::RetentionEvaluation to_core(RuleEvaluationDto e) {
    return e == RuleEvaluationDto::AllMatch ? td_core::RetentionEvaluation::AllMatch
                                            : td_core::RetentionEvaluation::AnyMatch;
}

// The full form, used inside retention rules; the patch overload below serves partial updates of
// content types.
td_core::ContentTypes to_core(const ContentTypesDto& c) {
    return {c.text, c.image, c.link, c.file, c.code_snippet, c.rich_text};
}

td_core::ContentTypesPatch to_core(const ContentTypesPatchDto& c) {
    return {c.text, c.image, c.link, c.file, c.code_snippet, c.rich_text};
}

RetentionRule to_core(const RetentionRuleDto& rule) {
    // Holds the conversion function so that the three rule kinds with an age can share it. A
    // max_age of 3600 is passed on as 3600 seconds, that is, one hour.
    auto secs = SettingsDuration::from_secs;
    return std::visit(Overloaded{
                          [&](const RetentionRuleDto::ByAge& r) { return RetentionRule{RetentionRule::ByAge{secs(r.max_age)}}; },
                          [](const RetentionRuleDto::ByCount& r) { return RetentionRule{RetentionRule::ByCount{r.max_items}}; },
                          [&](const RetentionRuleDto::ByContentType& r) {
                              return RetentionRule{RetentionRule::ByContentType{to_core(r.content_type), secs(r.max_age)}};
                          },
                          [](const RetentionRuleDto::ByTotalSize& r) {
                              return RetentionRule{RetentionRule::ByTotalSize{r.max_bytes}};
                          },
                          [&](const RetentionRuleDto::Sensitive& r) {
                              return RetentionRule{RetentionRule::Sensitive{secs(r.max_age)}};
                          },
                      },
                      rule.kind);
}

// Takes the key by value and visits it as an rvalue, so the text or list of texts is moved into
// the core key instead of copied.
td_core::ShortcutKey to_core(ShortcutKeyDto key) {
    return std::visit([](auto&& k) { return td_core::ShortcutKey{std::move(k)}; }, std::move(key.value));
}

// Applies f to a value that is present and passes an empty optional through without calling f. A
// patch with no theme stays without one, while ThemeDto::Dark becomes td_core::Theme::Dark.
template <class T, class F>
auto map_optional(const std::optional<T>& v, F&& f) -> std::optional<decltype(f(*v))> {
    if (!v) return std::nullopt;
    return f(*v);
}

// Used for the pairing timeouts of a patch: 30 becomes a duration of 30 seconds, 0 is still a
// given value, and an empty optional stays empty.
std::optional<SettingsDuration> seconds(const std::optional<std::uint64_t>& v) {
    return map_optional(v, SettingsDuration::from_secs);
}

}  // namespace

// The enumeration overloads from here on differ only in type and table. The table must be the one
// for that type, and the name passed along appears only in the error for values that are neither
// string nor object.
json::Result<ThemeDto> json_read(json::Tag<ThemeDto>, const json::Value& v) {
    return read_spelling<ThemeDto>(v, "ThemeDto", kThemes);
}
json::Json json_write(const ThemeDto& v) { return write_spelling<ThemeDto>(v, kThemes); }
json::Result<UpdateChannelDto> json_read(json::Tag<UpdateChannelDto>, const json::Value& v) {
    return read_spelling<UpdateChannelDto>(v, "UpdateChannelDto", kChannels);
}
json::Json json_write(const UpdateChannelDto& v) { return write_spelling<UpdateChannelDto>(v, kChannels); }
json::Result<SyncFrequencyDto> json_read(json::Tag<SyncFrequencyDto>, const json::Value& v) {
    return read_spelling<SyncFrequencyDto>(v, "SyncFrequencyDto", kFrequencies);
}
json::Json json_write(const SyncFrequencyDto& v) { return write_spelling<SyncFrequencyDto>(v, kFrequencies); }
json::Result<RuleEvaluationDto> json_read(json::Tag<RuleEvaluationDto>, const json::Value& v) {
    return read_spelling<RuleEvaluationDto>(v, "RuleEvaluationDto", kEvaluations);
}
json::Json json_write(const RuleEvaluationDto& v) { return write_spelling<RuleEvaluationDto>(v, kEvaluations); }

// Every variant carries fields, so a bare spelling is the wrong kind of variant; a value that is
// neither a string nor a one-member object is no rule at all.
json::Result<RetentionRuleDto> json_read(json::Tag<RetentionRuleDto>, const json::Value& v) {
    if (v.is_string()) {
        for (auto name : kRuleVariants)
            if (v.as_string() == name)
                return std::unexpected(
                    json::Error::at("invalid type: unit variant, expected struct variant", v.position()));
        // A string that matches no variant gets the list of known names, which tells a misspelling
        // apart from a right name sent without its fields.
        return std::unexpected(json::unknown_variant(v, kRuleVariants));
    }
    // Keeps only the message of the ordinary type error and builds a syntax error around it at the
    // same position.
    if (!v.is_object()) return std::unexpected(json::Error::syntax_at(
                            json::invalid_type(v, "enum RetentionRuleDto").message, v.position()));
    if (v.members().size() != 1)
        return std::unexpected(json::Error::syntax_at(
            json::invalid_length(v.members().size(), v.position(), "map with a single key").message, v.position()));
    const json::Member& m = v.members().front();
    // The position of the key in kRuleVariants selects the type to decode. For {"byCount": {...}}
    // the loop stops at i = 1, and alternative 1 reads the inner object.
    for (std::size_t i = 0; i < kRuleVariants.size(); ++i)
        if (m.key == kRuleVariants[i]) return read_rule_variant<0>(i, m.value);
    return std::unexpected(json::unknown_variant(m.key, m.key_position, kRuleVariants));
}

// Writes the one-member object that json_read expects, with the variant's name as key and its
// fields as value.
json::Json json_write(const RetentionRuleDto& rule) {
    json::Json out = json::Json::object();
    std::visit(
        [&](const auto& kind) {
            using K = std::remove_cvref_t<decltype(kind)>;
            // The variant's index picks the name, so kRuleVariants needs an entry for each
            // alternative in the same order. Reordering one without the other would write a rule
            // under another rule's name.
            out[std::string(kRuleVariants[rule.kind.index()])] = json::encode<K>(kind);
        },
        rule.kind);
    return out;
}

// The JSON type alone decides the alternative: a string is one key, an array a list of keys.
json::Result<ShortcutKeyDto> json_read(json::Tag<ShortcutKeyDto>, const json::Value& v) {
    if (v.is_string()) return ShortcutKeyDto{v.as_string()};
    if (v.is_array()) {
        // An array with an element that is not a string fails to decode. Its own error is dropped,
        // and the general mismatch below is returned, as for a number or an object.
        if (auto list = json::decode<std::vector<std::string>>(v)) return ShortcutKeyDto{std::move(*list)};
    }
    return std::unexpected(json::untagged_mismatch(v, "ShortcutKeyDto"));
}

// Writes the held alternative with no wrapper, so one key stays a string and a list stays an
// array, even a list of one.
json::Json json_write(const ShortcutKeyDto& key) {
    return std::visit([](const auto& k) { return json::encode(k); }, key.value);
}

SettingsDto to_settings_dto(const facade::SettingsDto& s) {
    SettingsDto out;
    out.schema_version = s.schema_version;
    const auto& g = s.general;
    // Positional like the other section assignments here: neighbouring members of the same type
    // could be swapped without a compile error, so keep this order in step with the struct.
    out.general = {g.auto_start,  g.silent_start, g.auto_check_update,
                   to_dto(g.theme), g.theme_color, g.language,
                   g.device_name, map_optional(g.update_channel, [](auto c) { return to_dto(c); }),
                   g.telemetry_enabled};
    out.sync = {s.sync.auto_sync, to_dto(s.sync.sync_frequency), to_dto(s.sync.content_types)};
    const auto& r = s.retention_policy;
    out.retention_policy.enabled = r.enabled;
    // Rules keep their stored order, and to_settings_update keeps the order it receives.
    for (const auto& rule : r.rules) out.retention_policy.rules.push_back(to_dto(rule));
    out.retention_policy.skip_pinned = r.skip_pinned;
    out.retention_policy.evaluation = to_dto(r.evaluation);
    // passphrase_configured goes out to clients but has no place in the update built by
    // to_settings_update; the same holds for the pairing protocol version below.
    out.security = {s.security.encryption_enabled, s.security.passphrase_configured, s.security.auto_unlock_enabled};
    const auto& p = s.pairing;
    out.pairing = {p.step_timeout.rounded_seconds(), p.user_verification_timeout.rounded_seconds(),
                   p.session_timeout.rounded_seconds(), p.max_retries, p.protocol_version};
    for (const auto& [name, key] : s.keyboard_shortcuts) out.keyboard_shortcuts.emplace(name, to_dto(key));
    const auto& f = s.file_sync;
    out.file_sync = {f.file_sync_enabled,           f.small_file_threshold, f.max_file_size,
                     f.file_cache_quota_per_device, f.file_retention_hours, f.file_auto_cleanup};
    return out;
}

// Send comes before receive in both pairs. The two content-type values have the same type, so
// exchanging them would compile and quietly reverse the directions.
MemberSyncPreferencesDto to_member_sync_preferences_dto(const td_core::MemberSyncPreferences& p) {
    return {p.send_enabled, p.receive_enabled, to_dto(p.send_content_types), to_dto(p.receive_content_types)};
}

// Owns its argument, so texts can be moved out of it. A section missing from the patch leaves the
// matching member of the update empty, and a section that is present still carries its own omitted
// members as empty.
facade::SettingsUpdate to_settings_update(SettingsPatchDto patch) {
    facade::SettingsUpdate out;
    if (auto& g = patch.general) {
        out.general = facade::GeneralSettingsUpdate{
            g->auto_start,
            g->silent_start,
            g->auto_check_update,
            map_optional(g->theme, [](auto t) { return to_core(t); }),
            std::move(g->theme_color),
            std::move(g->language),
            std::move(g->device_name),
            map_optional(g->update_channel, [](auto c) { return to_core(c); }),
            g->telemetry_enabled,
        };
    }
    if (auto& s = patch.sync) {
        out.sync = facade::SyncSettingsUpdate{
            s->auto_sync,
            map_optional(s->sync_frequency, [](auto f) { return to_core(f); }),
            map_optional(s->content_types, [](const auto& c) { return to_core(c); }),
        };
    }
    if (auto& r = patch.retention_policy) {
        facade::RetentionPolicyUpdate u;
        u.enabled = r->enabled;
        if (r->rules) {
            // Creates the list before the loop, so an empty "rules" list arrives as a given, empty
            // list. Without this step it would look the same as a patch that does not mention
            // rules.
            u.rules.emplace();
            for (const auto& rule : *r->rules) u.rules->push_back(to_core(rule));
        }
        u.skip_pinned = r->skip_pinned;
        u.evaluation = map_optional(r->evaluation, [](auto e) { return to_core(e); });
        out.retention_policy = std::move(u);
    }
    if (auto& sec = patch.security) {
        out.security = facade::SecuritySettingsUpdate{sec->encryption_enabled, sec->auto_unlock_enabled};
    }
    if (auto& p = patch.pairing) {
        out.pairing = facade::PairingSettingsUpdate{seconds(p->step_timeout), seconds(p->user_verification_timeout),
                                                    seconds(p->session_timeout), p->max_retries};
    }
    // A name with no key is kept in the update with an empty optional, which separates it from a
    // name the patch does not mention. Leaving such names out here would lose that difference.
    if (auto& k = patch.keyboard_shortcuts) {
        facade::KeyboardShortcutsUpdate u;
        for (auto& [name, key] : k->shortcuts)
            u.emplace(name, key ? std::optional(to_core(std::move(*key))) : std::nullopt);
        out.keyboard_shortcuts = std::move(u);
    }
    if (auto& f = patch.file_sync) {
        out.file_sync = facade::FileSyncSettingsUpdate{f->file_sync_enabled,
                                                       f->small_file_threshold,
                                                       f->max_file_size,
                                                       f->file_cache_quota_per_device,
                                                       f->file_retention_hours,
                                                       f->file_auto_cleanup};
    }
    return out;
}

// Send and receive are converted independently, so a patch for one direction leaves the members of
// the other empty.
td_application::facade::roster::facade::MemberSyncPreferencesPatch to_member_sync_preferences_patch(
    const MemberSyncPreferencesPatchDto& patch) {
    return {patch.send_enabled, patch.receive_enabled,
            map_optional(patch.send_content_types, [](const auto& c) { return to_core(c); }),
            map_optional(patch.receive_content_types, [](const auto& c) { return to_core(c); })};
}

}  // namespace td_webserver::api::dto

/*
 * Converts settings values to and from JSON: a duration is a whole number of seconds, a retention
 * rule an object with one tagged member, and a shortcut key one text or a list of texts. The
 * json_read and json_write overloads handle single values, while read_settings_json and
 * write_settings_json pass a whole Settings through the JSON library. Reading and writing a rule
 * share rule_tags, so its order ties each tag to a variant alternative in both directions.
 */
#include "td_core/settings/settings.hpp"

#include <array>
#include <limits>

namespace td_core {

namespace json = tdlib::json;

// Rounds half up: 1 s and 499'999'999 ns gives 1, 1 s and 500'000'000 ns gives 2.
std::uint64_t SettingsDuration::rounded_seconds() const {
    if (nanos < 500'000'000) return seconds;
    // Adding one to the largest 64-bit value would wrap to 0, so it stays as it is.
    if (seconds == std::numeric_limits<std::uint64_t>::max()) return seconds;
    return seconds + 1;
}

json::Result<SettingsDuration> json_read(json::Tag<SettingsDuration>, const json::Value& v) {
    auto secs = json::decode<std::uint64_t>(v);
    if (!secs) return std::unexpected(std::move(secs.error()));
    return SettingsDuration::from_secs(*secs);
}

// A fraction is lost on the way out: 1.5 s is written as 2 and reads back as 2 s.
json::Json json_write(const SettingsDuration& d) { return json::Json(d.rounded_seconds()); }

std::vector<RetentionRule> RetentionPolicy::default_rules() {
    // 2592000 seconds are 30 days of 86400 seconds.
    return {RetentionRule{RetentionRule::ByAge{SettingsDuration::from_secs(2592000)}},
            RetentionRule{RetentionRule::ByCount{500}}};
}

namespace {

// Tags in the order of the variant's alternatives.
constexpr std::array<std::string_view, 5> rule_tags = {"by_age", "by_count", "by_content_type", "by_total_size",
                                                        "sensitive"};

template <std::size_t I>
json::Result<RetentionRule> decode_rule_kind(std::size_t index, const json::Value& v) {
    if constexpr (I < std::variant_size_v<RetentionRule::Kind>) {
        if (index != I) return decode_rule_kind<I + 1>(index, v);
        auto r = json::decode<std::variant_alternative_t<I, RetentionRule::Kind>>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return RetentionRule{std::move(*r)};
    } else {
        return std::unexpected(json::Error{"retention rule kind out of range"});
    }
}

}  // namespace

// A rule is an object with one member keyed by its kind; every kind carries fields, so a bare
// kind text is refused.
json::Result<RetentionRule> json_read(json::Tag<RetentionRule>, const json::Value& v) {
    // A known tag as bare text gets a type error, other text an unknown-variant error.
    if (v.is_string()) {
        for (auto tag : rule_tags)
            if (v.as_string() == tag)
                return std::unexpected(json::Error::at("invalid type: unit variant, expected struct variant",
                                                       v.position()));
        return std::unexpected(json::unknown_variant(v, rule_tags));
    }
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "enum RetentionRule"));
    // This also refuses an empty object, so front() below has a member to return.
    if (v.members().size() != 1)
        return std::unexpected(json::invalid_length(v.members().size(), v.position(), "map with a single key"));
    const json::Member& m = v.members().front();
    for (std::size_t i = 0; i < rule_tags.size(); ++i)
        if (m.key == rule_tags[i]) return decode_rule_kind<0>(i, m.value);
    return std::unexpected(json::unknown_variant(m.key, m.key_position, rule_tags));
}

json::Json json_write(const RetentionRule& rule) {
    json::Json out = json::Json::object();
    std::visit(
        [&](const auto& kind) {
            using K = std::remove_cvref_t<decltype(kind)>;
            out[std::string(rule_tags[rule.kind.index()])] = json::encode<K>(kind);
        },
        rule.kind);
    return out;
}

json::Result<ShortcutKey> json_read(json::Tag<ShortcutKey>, const json::Value& v) {
    if (v.is_string()) return ShortcutKey{v.as_string()};
    // The list's own decode error is dropped, as the mismatch error below stands for both accepted
    // shapes.
    if (auto list = json::decode<std::vector<std::string>>(v)) return ShortcutKey{std::move(*list)};
    return std::unexpected(json::untagged_mismatch(v, "ShortcutKey"));
}

json::Json json_write(const ShortcutKey& key) {
    return std::visit([](const auto& k) { return json::encode(k); }, key.value);
}

json::Result<std::string> write_settings_json(const Settings& settings) { return json::write_pretty(settings); }

json::Result<Settings> read_settings_json(std::string_view text) { return json::read<Settings>(text); }

}  // namespace td_core

#pragma once
// Strict typed reading and fixed-order writing of JSON records.
//
// A record type is described once, next to its struct, by a free function found through
// argument-dependent lookup:
//
//   inline auto json_record(tdlib::json::Tag<KeyScope>) {
//       return tdlib::json::record<KeyScope>("KeyScope", tdlib::json::field("profile_id", &KeyScope::profile_id));
//   }
//
// and that description drives both directions:
// - reading: members in any order; a recognised field given twice fails ("duplicate field `x`"),
//   unknown members are skipped whatever they hold and may repeat; a required field that is
//   absent fails ("missing field `x`", the first in declaration order); a `std::optional` field
//   reads absent or null as none; a field with `.otherwise(v)` takes v when absent (null is then
//   still an invalid type); `.accept_array()` also takes the record as an array of its fields in
//   declaration order (every position required, null allowed only where the type is optional),
//   `.array_may_end_after(n)` lets such an array stop after its n-th position (the rest read as
//   absent members);
// - failures: the path of the member at fault, and a class: syntax for text that is not one
//   JSON value, an enumeration given as anything but a string or an object, and an array form
//   longer than its record; data for everything else (wrong type, range, spelling, a missing or
//   repeated member, an array form too short);
// - writing: every field in declaration order, none written as null unless `.omit_if_none()`.
//
// Enumerations written as texts provide `json_enum(Tag<E>) -> EnumDesc<E>`; any other type
// provides `json_read(Tag<T>, const Value&) -> Result<T>` and `json_write(const T&) -> Json`.
// Built in: bool, the fixed-width integers (range-checked for their width; fractions, exponents
// and out-of-range values fail), std::string, std::optional, std::vector (so byte strings are
// arrays of numbers 0..255) and std::map<std::string, V> (a repeated key: the later value wins).

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tdlib/json/value.hpp"

namespace tdlib::json {

using Json = nlohmann::ordered_json;

template <class T>
struct Tag {
    using type = T;
};

// Reader messages shared by the built-in and the custom codecs.
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, Position at, std::string_view expected);
Error unknown_variant(const Value& found, std::span<const std::string_view> accepted);
Error unknown_variant(std::string_view found, Position at, std::span<const std::string_view> accepted);
Error missing_field(std::string_view name, Position at);
Error duplicate_field(std::string_view name, Position at);
Error unknown_field(std::string_view name, Position at, std::span<const std::string_view> expected);
Error untagged_mismatch(const Value& found, std::string_view enum_name);

// Writes a value in the compact form (no whitespace at all) or the pretty form (two-space
// indentation, one member or element a line, "key": value, empty containers as {} and [],
// no final newline). Fails only when the writer does (a text that is not UTF-8).
Result<std::string> dump_compact(const Json& j);
Result<std::string> dump_pretty(const Json& j);
// The same value as a plain tree (nlohmann::json, whose objects keep their keys sorted), for code
// that builds documents of that kind; it fails where the writer would (a text that is not UTF-8).
Result<nlohmann::json> plain_tree(const Json& j);

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    std::optional<M> fallback{};
    bool omit_none = false;

    // The value taken when the member is absent.
    Field otherwise(M value) && {
        fallback = std::move(value);
        return std::move(*this);
    }
    // Leaves the member out of written text when it holds none (instead of writing null).
    Field omit_if_none() && {
        static_assert(is_optional_v<M>, "only optional fields can be omitted");
        omit_none = true;
        return std::move(*this);
    }
};

template <class T, class M>
Field<T, M> field(std::string_view name, M T::*member) {
    return Field<T, M>{name, member};
}

template <class T, class... F>
struct RecordDesc {
    std::string_view name;  // expected texts name it "struct <name>"
    std::tuple<F...> fields;
    bool array_form = false;
    std::size_t array_min = sizeof...(F);  // the shortest array form accepted

    RecordDesc accept_array() && {
        array_form = true;
        return std::move(*this);
    }
    RecordDesc array_may_end_after(std::size_t positions) && {
        array_min = positions;
        return std::move(*this);
    }
};

template <class T, class... M>
RecordDesc<T, Field<T, M>...> record(std::string_view name, Field<T, M>... fields) {
    return RecordDesc<T, Field<T, M>...>{name, std::tuple<Field<T, M>...>(std::move(fields)...)};
}

template <class E>
struct EnumText {
    E value;
    std::string_view text;
};

template <class E>
struct EnumDesc {
    std::string_view name;
    std::span<const EnumText<E>> texts;
};

template <class T>
concept DescribedRecord = requires { json_record(Tag<T>{}); };
template <class T>
concept TextEnum = requires { { json_enum(Tag<T>{}) } -> std::same_as<EnumDesc<T>>; };
template <class T>
concept CustomCodec = requires(const Value& v, const T& t) {
    { json_read(Tag<T>{}, v) } -> std::same_as<Result<T>>;
    { json_write(t) } -> std::same_as<Json>;
};

template <class T>
Result<T> decode(const Value& v);
template <class T>
Json encode(const T& v);

// The text of an enumeration value ("" for a value without one).
template <TextEnum E>
std::string_view enum_text(E value) {
    for (const auto& t : json_enum(Tag<E>{}).texts)
        if (t.value == value) return t.text;
    return {};
}

namespace detail {

template <class T>
struct IntName;
template <> struct IntName<std::uint8_t> { static constexpr std::string_view name = "u8"; };
template <> struct IntName<std::uint16_t> { static constexpr std::string_view name = "u16"; };
template <> struct IntName<std::uint32_t> { static constexpr std::string_view name = "u32"; };
template <> struct IntName<std::uint64_t> { static constexpr std::string_view name = "u64"; };
template <> struct IntName<std::int8_t> { static constexpr std::string_view name = "i8"; };
template <> struct IntName<std::int16_t> { static constexpr std::string_view name = "i16"; };
template <> struct IntName<std::int32_t> { static constexpr std::string_view name = "i32"; };
template <> struct IntName<std::int64_t> { static constexpr std::string_view name = "i64"; };

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && requires { IntName<T>::name; };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <Integer T>
Result<T> decode_integer(const Value& v) {
    constexpr std::string_view name = IntName<T>::name;
    if (!v.is_number() || v.number_kind() == Value::NumberKind::Float)
        return std::unexpected(invalid_type(v, name));
    if (v.number_kind() == Value::NumberKind::Unsigned) {
        if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value(v, name));
        return static_cast<T>(v.as_unsigned());
    }
    if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(invalid_value(v, name));
    } else {
        if (v.as_negative() < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
            return std::unexpected(invalid_value(v, name));
        return static_cast<T>(v.as_negative());
    }
}

std::string struct_expected(std::string_view name);
std::string struct_length_expected(std::string_view name, std::size_t shortest, std::size_t fields);

// Fills a member that the input left out: its fallback, none, or a "missing field" failure.
template <class T, class F>
void fill_absent(T& out, const F& f, Position at, std::optional<Error>& missing) {
    if (missing) return;
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if (f.fallback) out.*(f.member) = *f.fallback;
    else if constexpr (is_optional_v<M>) out.*(f.member) = std::nullopt;
    else missing = missing_field(f.name, at);
}

template <class T, class... F, std::size_t... I>
Result<T> decode_object(const RecordDesc<T, F...>& d, const Value& v, std::index_sequence<I...>) {
    T out{};
    std::array<bool, sizeof...(F)> seen{};
    for (const Member& m : v.members()) {
        std::optional<Error> err;
        bool matched = false;
        auto try_field = [&](auto& f, bool& was_seen) {
            if (matched || m.key != f.name) return;
            matched = true;
            if (was_seen) {
                err = duplicate_field(f.name, m.key_position);
                return;
            }
            was_seen = true;
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            auto r = decode<M>(m.value);
            if (!r) err = std::move(r.error()).in_member(f.name);
            else out.*(f.member) = std::move(*r);
        };
        (try_field(std::get<I>(d.fields), seen[I]), ...);
        if (err) return std::unexpected(std::move(*err));
    }
    std::optional<Error> missing;
    auto fill = [&](auto& f, bool was_seen) {
        if (!was_seen) fill_absent(out, f, v.end_position(), missing);
    };
    (fill(std::get<I>(d.fields), seen[I]), ...);
    if (missing) return std::unexpected(std::move(*missing));
    return out;
}

template <class T, class... F, std::size_t... I>
Result<T> decode_array(const RecordDesc<T, F...>& d, const Value& v, std::index_sequence<I...>) {
    const std::size_t n = v.elements().size();
    const std::size_t shortest = std::min(d.array_min, sizeof...(F));
    if (n < shortest || n > sizeof...(F)) {
        Error e = invalid_length(n, v.position(), struct_length_expected(d.name, shortest, sizeof...(F)));
        // Surplus elements are refused like text that is not JSON; a short array like missing data.
        if (n > sizeof...(F)) e.error_class = ErrorClass::Syntax;
        return std::unexpected(std::move(e));
    }
    T out{};
    std::optional<Error> err;
    auto take = [&](auto& f, std::size_t index) {
        if (err) return;
        if (index >= n) return fill_absent(out, f, v.end_position(), err);
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto r = decode<M>(v.elements()[index]);
        if (!r) err = std::move(r.error()).in_member(f.name);
        else out.*(f.member) = std::move(*r);
    };
    (take(std::get<I>(d.fields), I), ...);
    if (err) return std::unexpected(std::move(*err));
    return out;
}

template <class T, class... F>
Result<T> decode_record(const RecordDesc<T, F...>& d, const Value& v) {
    if (v.is_object()) return decode_object(d, v, std::index_sequence_for<F...>{});
    if (v.is_array() && d.array_form) return decode_array(d, v, std::index_sequence_for<F...>{});
    return std::unexpected(invalid_type(v, struct_expected(d.name)));
}

template <class T, class... F>
Json encode_record(const RecordDesc<T, F...>& d, const T& in) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
            auto put = [&](const auto& fd) {
                const auto& val = in.*(fd.member);
                using M = std::remove_cvref_t<decltype(val)>;
                if constexpr (is_optional_v<M>) {
                    if (fd.omit_none && !val) return;
                }
                out[std::string(fd.name)] = encode<M>(val);
            };
            (put(f), ...);
        },
        d.fields);
    return out;
}

template <class E>
Result<E> decode_enum(const EnumDesc<E>& d, const Value& v) {
    if (!v.is_string()) {
        Error e = invalid_type(v, std::string("enum ") + std::string(d.name));
        if (!v.is_object()) e.error_class = ErrorClass::Syntax;
        return std::unexpected(std::move(e));
    }
    for (const auto& t : d.texts)
        if (t.text == v.as_string()) return t.value;
    std::vector<std::string_view> names;
    for (const auto& t : d.texts) names.push_back(t.text);
    return std::unexpected(unknown_variant(v, names));
}

}  // namespace detail

template <class T>
Result<T> decode(const Value& v) {
    if constexpr (DescribedRecord<T>) {
        return detail::decode_record(json_record(Tag<T>{}), v);
    } else if constexpr (TextEnum<T>) {
        return detail::decode_enum(json_enum(Tag<T>{}), v);
    } else if constexpr (CustomCodec<T>) {
        return json_read(Tag<T>{}, v);
    } else if constexpr (std::same_as<T, bool>) {
        if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.as_bool();
    } else if constexpr (detail::Integer<T>) {
        return detail::decode_integer<T>(v);
    } else if constexpr (std::same_as<T, std::string>) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.as_string();
    } else if constexpr (is_optional_v<T>) {
        if (v.is_null()) return T{};
        auto r = decode<typename T::value_type>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return T{std::move(*r)};
    } else if constexpr (detail::IsVector<T>::value) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        T out;
        out.reserve(v.elements().size());
        for (std::size_t i = 0; i < v.elements().size(); ++i) {
            auto r = decode<typename T::value_type>(v.elements()[i]);
            if (!r) return std::unexpected(std::move(r.error()).in_element(i));
            out.push_back(std::move(*r));
        }
        return out;
    } else if constexpr (detail::IsStringMap<T>::value) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
        T out;
        for (const Member& m : v.members()) {
            auto r = decode<typename T::mapped_type>(m.value);
            if (!r) return std::unexpected(std::move(r.error()).in_member(m.key));
            out.insert_or_assign(m.key, std::move(*r));
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON codec for this type");
    }
}

template <class T>
Json encode(const T& v) {
    if constexpr (DescribedRecord<T>) {
        return detail::encode_record(json_record(Tag<T>{}), v);
    } else if constexpr (TextEnum<T>) {
        return Json(std::string(enum_text(v)));
    } else if constexpr (CustomCodec<T>) {
        return json_write(v);
    } else if constexpr (std::same_as<T, bool> || detail::Integer<T> || std::same_as<T, std::string>) {
        return Json(v);
    } else if constexpr (is_optional_v<T>) {
        if (!v) return Json(nullptr);
        return encode<typename T::value_type>(*v);
    } else if constexpr (detail::IsVector<T>::value) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(encode<typename T::value_type>(e));
        return out;
    } else if constexpr (detail::IsStringMap<T>::value) {
        Json out = Json::object();
        for (const auto& [k, e] : v) out[k] = encode<typename T::mapped_type>(e);
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON codec for this type");
    }
}

// Parses `text` (exactly one JSON value, optionally surrounded by whitespace) as a T.
template <class T>
Result<T> read(std::string_view text) {
    auto v = parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    return decode<T>(*v);
}

// The first member of `v`, read as a T, that T's record or a record nested in it does not know
// ("unknown field `x`, expected one of ..."): for readers where a member nobody reads would be a
// change silently dropped. Members of array forms, maps and wrong types are not looked into.
template <class T>
std::optional<Error> first_unknown_member(const Value& v) {
    if constexpr (is_optional_v<T>) {
        return first_unknown_member<typename T::value_type>(v);
    } else if constexpr (DescribedRecord<T>) {
        if (!v.is_object()) return std::nullopt;
        const auto d = json_record(Tag<T>{});
        std::vector<std::string_view> names;
        std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, d.fields);
        for (const Member& m : v.members()) {
            std::optional<Error> inner;
            bool known = false;
            auto look = [&](const auto& f) {
                if (known || m.key != f.name) return;
                known = true;
                using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
                inner = first_unknown_member<M>(m.value);
            };
            std::apply([&](const auto&... f) { (look(f), ...); }, d.fields);
            if (!known) return unknown_field(m.key, m.key_position, names);
            if (inner) return std::move(*inner).in_member(m.key);
        }
        return std::nullopt;
    } else {
        return std::nullopt;
    }
}

template <class T>
Result<std::string> write_compact(const T& v) {
    return dump_compact(encode<T>(v));
}

// A record as a plain tree, keys sorted (see `plain_tree`).
template <class T>
Result<nlohmann::json> write_tree(const T& v) {
    return plain_tree(encode<T>(v));
}

template <class T>
Result<std::string> write_pretty(const T& v) {
    return dump_pretty(encode<T>(v));
}

}  // namespace tdlib::json

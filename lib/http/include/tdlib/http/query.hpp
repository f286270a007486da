#pragma once
// Strict reading of query strings into records. A record is described next to its struct by a
// function found through argument-dependent lookup:
//
//   inline auto query_record(tdlib::http::QueryTag<Page>) {
//       return tdlib::http::query_fields<Page>(tdlib::http::qfield("limit", &Page::limit).otherwise(50));
//   }
//
// The query is form-decoded; keys match exactly (case-sensitive) and unknown ones are ignored; a
// known key given twice, a required key missing and a value that does not parse refuse the query.
// Integers are decimal with an optional "+" ("-" only for signed types) and must fit the type.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tdlib/http/http.hpp"

namespace tdlib::http {

template <class T>
struct QueryTag {};

struct QueryError {
    std::string reason;
    std::string to_string() const { return "Failed to deserialize query string: " + reason; }
};

// 400, plain text.
Response query_error_response(const QueryError& e);

// Form-decoded pairs of a query string, in order.
std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query);

namespace detail {

template <class T>
inline constexpr bool is_opt = false;
template <class T>
inline constexpr bool is_opt<std::optional<T>> = true;

template <std::integral I>
std::expected<I, std::string> parse_int(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = false;
    std::size_t i = 0;
    if (s[0] == '+' || (std::is_signed_v<I> && s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
        if (s.size() == 1) return std::unexpected(std::string("invalid digit found in string"));
    }
    // Magnitudes stay far below the range of 128 bits: each step is checked against the type's.
    __extension__ using U128 = unsigned __int128;
    const U128 limit = negative ? U128(std::numeric_limits<I>::max()) + 1 : U128(std::numeric_limits<I>::max());
    U128 mag = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        mag = mag * 10 + static_cast<unsigned>(c - '0');
        if (mag > limit)
            return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                        : "number too large to fit in target type"));
    }
    if (!negative) return static_cast<I>(mag);
    // Two's complement: -mag fits because mag <= max + 1.
    return static_cast<I>(-static_cast<std::make_signed_t<I>>(mag - 1) - 1);
}

template <class V>
std::expected<V, std::string> parse_value(std::string_view s) {
    if constexpr (std::is_same_v<V, std::string>) {
        return std::string(s);
    } else if constexpr (std::integral<V> && !std::is_same_v<V, bool>) {
        return parse_int<V>(s);
    } else {
        static_assert(sizeof(V) == 0, "query field type not supported");
    }
}

}  // namespace detail

template <class T, class M>
struct QueryField {
    std::string_view name;
    M T::*member;
    std::optional<M> fallback{};

    QueryField otherwise(M v) const {
        QueryField f = *this;
        f.fallback = std::move(v);
        return f;
    }
};

template <class T, class M>
QueryField<T, M> qfield(std::string_view name, M T::*member) {
    return {name, member};
}

template <class T, class... F>
struct QueryRecord {
    std::tuple<F...> fields;
};

template <class T, class... M>
QueryRecord<T, QueryField<T, M>...> query_fields(QueryField<T, M>... fields) {
    return {std::tuple<QueryField<T, M>...>(std::move(fields)...)};
}

// Reads a T (described by `query_record(QueryTag<T>)`) from a raw query string, absent or not.
template <class T>
std::expected<T, QueryError> read_query(std::optional<std::string_view> query) {
    const auto desc = query_record(QueryTag<T>{});
    constexpr std::size_t n = std::tuple_size_v<decltype(desc.fields)>;
    T out{};
    bool seen[n > 0 ? n : 1] = {};
    std::optional<std::string> error;
    for (auto& [key, value] : decode_query_pairs(query.value_or(""))) {
        std::size_t idx = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        const std::size_t my = idx++;
                        if (error || key != f.name) return;
                        if (seen[my]) {
                            error = "duplicate field `" + std::string(f.name) + "`";
                            return;
                        }
                        seen[my] = true;
                        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                        if constexpr (detail::is_opt<M>) {
                            auto v = detail::parse_value<typename M::value_type>(value);
                            if (!v) error = std::move(v.error());
                            else out.*(f.member) = std::move(*v);
                        } else {
                            auto v = detail::parse_value<M>(value);
                            if (!v) error = std::move(v.error());
                            else out.*(f.member) = std::move(*v);
                        }
                    }(),
                    ...);
            },
            desc.fields);
        if (error) return std::unexpected(QueryError{std::move(*error)});
    }
    std::size_t idx = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const std::size_t my = idx++;
                    if (error || seen[my]) return;
                    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                    if (f.fallback) out.*(f.member) = *f.fallback;
                    else if constexpr (!detail::is_opt<M>) error = "missing field `" + std::string(f.name) + "`";
                }(),
                ...);
        },
        desc.fields);
    if (error) return std::unexpected(QueryError{std::move(*error)});
    return out;
}

}  // namespace tdlib::http

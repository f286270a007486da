// Query strings and path segments of local API requests: the strict query reader over records with
// every field kind it supports, and percent-decoding of path segments. A number the reader accepts
// must be the number its digits spell.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tdlib/http/http.hpp"
#include "tdlib/http/query.hpp"
#include "tdlib/text/utf8.hpp"

namespace {

struct Wide {
    std::string text;
    std::optional<std::string> maybe_text;
    std::optional<std::int64_t> from_ms;
    std::uint32_t limit = 50;
    std::uint64_t offset = 0;
    std::int8_t small = 0;
};
auto query_record(tdlib::http::QueryTag<Wide>) {
    using tdlib::http::qfield;
    return tdlib::http::query_fields<Wide>(qfield("text", &Wide::text).otherwise(""), qfield("maybe", &Wide::maybe_text),
                                           qfield("fromMs", &Wide::from_ms), qfield("limit", &Wide::limit).otherwise(50u),
                                           qfield("offset", &Wide::offset).otherwise(0u),
                                           qfield("small", &Wide::small).otherwise(std::int8_t{0}));
}

struct Required {
    std::string query;
};
auto query_record(tdlib::http::QueryTag<Required>) {
    return tdlib::http::query_fields<Required>(tdlib::http::qfield("query", &Required::query));
}

// Wide enough for every integer type a query field takes, and its sign.
__extension__ typedef __int128 Int128;

// The value the decimal text spells, or nullopt when it is not one ("+"/"-" sign, digits only).
std::optional<Int128> spelled(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    Int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > (Int128{1} << 70)) return std::nullopt;  // far past any accepted type
    }
    return negative ? -v : v;
}

template <class I>
void check_number(std::string_view query, std::string_view key, I got) {
    for (const auto& [k, v] : tdlib::http::decode_query_pairs(query)) {
        if (k != key) continue;
        const auto want = spelled(v);
        if (!want || *want != static_cast<Int128>(got)) __builtin_trap();
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto w = tdlib::http::read_query<Wide>(input)) {
        if (w->from_ms) check_number(input, "fromMs", *w->from_ms);
        check_number(input, "limit", w->limit);
        check_number(input, "offset", w->offset);
        check_number(input, "small", w->small);
    }
    if (auto r = tdlib::http::read_query<Required>(input)) {
        bool present = false;
        for (const auto& [k, v] : tdlib::http::decode_query_pairs(input)) present = present || k == "query";
        if (!present) __builtin_trap();
    }
    (void)tdlib::http::read_query<Required>(std::nullopt);

    if (auto decoded = tdlib::http::percent_decode_utf8(input)) {
        if (!tdlib::text::is_valid_utf8(*decoded) || decoded->size() > input.size()) __builtin_trap();
    }
    return 0;
}

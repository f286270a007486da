#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tdlib/text/encoding.hpp"
#include "tdlib/url/url.hpp"

namespace tdlib::url::detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, FilePathSegment };

bool in_set(EncodeSet set, unsigned char c) noexcept;
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);
inline std::string percent_encode(std::string_view input, EncodeSet set) {
    std::string out;
    percent_encode_append(out, input, set);
    return out;
}

inline bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Host of a special URL (domain, IPv4 or IPv6), serialised.
std::expected<std::string, ParseError> parse_special_host(std::string_view input);
// Host of a non-special URL: IPv6 or an opaque, percent-encoded host.
std::expected<std::string, ParseError> parse_opaque_host(std::string_view input);

}  // namespace tdlib::url::detail

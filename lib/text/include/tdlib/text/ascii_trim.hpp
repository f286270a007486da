#pragma once
// Trimming by ASCII rules, for formats that define their own white space; `trim` in utf8.hpp
// removes Unicode white space instead.

#include <string_view>

namespace tdlib::text {

// Without spaces and tabs at the ends (the optional white space of HTTP and of W3C headers).
inline std::string_view trim_ascii_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Without ASCII white space at the ends: space, tab, line feed, carriage return, form feed and
// vertical tab.
inline std::string_view trim_ascii_whitespace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace tdlib::text

#include "td_infra/search/text_extractor.hpp"

#include "tdlib/text/unicode.hpp"

namespace td_infra::search::text_extractor {
namespace {

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out.append(s.substr(at, hit - at));
        out.append(to);
    }
    out.append(s.substr(at));
    return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    // "<" and ">" are single bytes that never occur inside a multi-byte sequence, so a byte walk
    // is the character walk.
    std::string s;
    s.reserve(html.size());
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) s.push_back(c);
    }
    // "&amp;" first, so "&amp;lt;" ends as "<".
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "},
    };
    for (const auto& [from, to] : kEntities)
        if (s.find(from) != std::string::npos) s = replace_all(s, from, to);

    std::string out;
    out.reserve(s.size());
    for (std::string_view piece : tdlib::text::split_whitespace(s)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace td_infra::search::text_extractor

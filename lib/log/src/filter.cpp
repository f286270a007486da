/*
 * Turns a comma-separated list of directives into a filter and answers whether an event may pass.
 * Both list parsers split the text, parse each piece and hand the directives to the constructor,
 * which orders them and works out the level bounds. The lookup depends on that order: it stops at
 * the first directive whose target is a prefix of the event's.
 */
#include "tdlib/log/filter.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace tdlib::log {

namespace {

// The outer optional says whether the text is a level word, ignoring case; the inner one is empty
// for "off". Callers must test the outer one first.
std::optional<std::optional<Level>> parse_level(std::string_view s) {
    std::string l;
    for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "trace") return std::optional<Level>(Level::Trace);
    if (l == "debug") return std::optional<Level>(Level::Debug);
    if (l == "info") return std::optional<Level>(Level::Info);
    if (l == "warn") return std::optional<Level>(Level::Warn);
    if (l == "error") return std::optional<Level>(Level::Error);
    if (l == "off") return std::optional<Level>(std::nullopt);
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

std::vector<std::string_view> pieces(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // When no comma is left, `end` becomes the size and `start` passes it, which ends the loop.
    // "a,,b" yields "a" and "b"; spaces are kept, so "a, b" yields " b", which fails to parse.
    while (start <= list.size()) {
        auto end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        auto piece = list.substr(start, end - start);
        if (!piece.empty()) out.push_back(piece);
        start = end + 1;
    }
    return out;
}

}  // namespace

std::expected<Directive, std::string> parse_directive(std::string_view text) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        // Level words are tried before targets, so a bare "info" sets the level for every target,
        // while "info=debug" names a target.
        if (auto lvl = parse_level(text)) return Directive{"", *lvl};
        if (valid_target(text)) return Directive{std::string(text), Level::Trace};
        return std::unexpected(fmt::format("invalid filter directive `{}`", text));
    }
    auto target = text.substr(0, eq);
    auto level = text.substr(eq + 1);
    if (!valid_target(target)) return std::unexpected(fmt::format("invalid target `{}`", target));
    auto lvl = parse_level(level);
    if (!lvl) return std::unexpected(fmt::format("invalid level filter `{}` (expected one of trace, debug, info, warn, error, off)", level));
    return Directive{std::string(target), *lvl};
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
    // Most specific first; for equal targets the later directive wins.
    std::reverse(directives_.begin(), directives_.end());
    // The sort must be stable to keep the reversed order among equal lengths: "db=info,db=debug"
    // puts debug first.
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    for (const auto& d : directives_) {
        // An "off" directive leaves the bounds alone, so a filter with nothing else rejects every
        // level in `could_enable`.
        if (!d.level) continue;
        max_enabled_ = 1;
        min_level_ = std::min(min_level_, static_cast<int>(*d.level));
    }
}

std::expected<Filter, std::string> Filter::parse_strict(std::string_view list) {
    std::vector<Directive> ds;
    for (auto p : pieces(list)) {
        auto d = parse_directive(p);
        if (!d) return std::unexpected(d.error());
        ds.push_back(std::move(*d));
    }
    return Filter(std::move(ds));
}

Filter Filter::parse_lenient(std::string_view list) {
    std::vector<Directive> ds;
    for (auto p : pieces(list)) {
        auto d = parse_directive(p);
        if (!d) {
            std::fputs(fmt::format("ignoring `{}`: {}\n", p, d.error()).c_str(), stderr);
            continue;
        }
        ds.push_back(std::move(*d));
    }
    return Filter(std::move(ds));
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    if (!could_enable(level)) return false;
    for (const auto& d : directives_) {
        // The first match decides even when it refuses: with "info,db=off", "db::pool" does not
        // fall back to info. An empty target is a prefix of everything and sorts last.
        if (target.starts_with(d.target)) return d.level && level >= *d.level;
    }
    return false;
}

}  // namespace tdlib::log

/*
 * Parses version text strictly, prints it and orders versions. Parsing first cuts the text into
 * core, pre-release and build metadata, then checks the parts in that order, so the first fault in
 * that order is the one reported. Ordering goes through compare_precedence and falls back on build
 * metadata, with compare_identifiers serving both identifier lists. Text that parses prints back
 * unchanged.
 */
#include "tdlib/text/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tdlib::text {
namespace {

// An empty string is not a number, which is how "1..2" gets refused.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::unexpected<SemverError> fail(std::string reason) { return std::unexpected(SemverError{std::move(reason)}); }

std::expected<std::uint64_t, SemverError> parse_number(std::string_view s, std::string_view what) {
    if (!is_digits(s)) return fail(fmt::format("{} version is not a number", what));
    if (s.size() > 1 && s[0] == '0') return fail(fmt::format("{} version has a leading zero", what));
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // With digits already checked, only overflow can fail here: 18446744073709551616 is one more
    // than 64 bits hold.
    if (ec != std::errc() || ptr != s.data() + s.size()) return fail(fmt::format("{} version is too large", what));
    return v;
}

std::expected<std::vector<std::string>, SemverError> parse_identifiers(std::string_view s, bool pre) {
    const std::string_view what = pre ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches "a..b", a dot at either end, and an empty list such as the one in "1.0.0-".
        if (id.empty()) return fail(fmt::format("empty {} identifier", what));
        if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
            return fail(fmt::format("invalid character in {} identifier", what));
        }
        // Applies to purely numeric identifiers: "01" is refused, "0" and "01a" pass. Build
        // metadata may hold "01".
        if (pre && is_digits(id) && id.size() > 1 && id[0] == '0') {
            return fail("numeric pre-release identifier has a leading zero");
        }
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Digit strings compare by value; equal values with different zero padding (possible in build
// metadata only) are told apart by length so that the order stays total.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // A string of zeros becomes empty, so it ranks below any other number.
    const auto strip = [](std::string_view s) {
        const std::size_t nz = s.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    const std::string_view sa = strip(a), sb = strip(b);
    // Without leading zeros the longer string is the larger number, and at equal length text order
    // is numeric order. So "9" comes before "10", and numbers of any length compare without
    // overflow.
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    // Puts "1" before "01".
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const bool na = is_digits(a[i]), nb = is_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            c = compare_numeric(a[i], b[i]);
        } else if (na != nb) {
            // A numeric identifier ranks below one with letters or hyphens, so "1.0.0-99" comes
            // before "1.0.0-a".
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            // Plain byte order, so uppercase letters come before lowercase ones.
            c = a[i].compare(b[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    // When one list is a prefix of the other, the shorter comes first: "alpha" before "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

std::string SemverError::to_string() const { return "invalid semantic version: " + reason; }

std::expected<Version, SemverError> Version::parse(std::string_view text) {
    Version v;
    std::string_view core = text;
    std::string_view pre, build;
    // The flags tell "1.0.0-", an error, from "1.0.0", which simply has no pre-release; the views
    // are empty in both cases.
    bool has_pre = false, has_build = false;
    // The "+" is cut first because build metadata may contain hyphens: "1.0.0+a-b" has no
    // pre-release. A second "+" stays in the build part and fails there as an invalid character.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    // Only the first hyphen separates, so "1.0.0-a-b" has the single identifier "a-b".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    if (core.empty()) return fail("empty version");
    const auto d1 = core.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    // Demands exactly two dots in the core.
    if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) {
        return fail("expected major.minor.patch");
    }
    auto major = parse_number(core.substr(0, d1), "major");
    if (!major) return std::unexpected(major.error());
    auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = parse_number(core.substr(d2 + 1), "patch");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (has_pre) {
        auto ids = parse_identifiers(pre, true);
        if (!ids) return std::unexpected(ids.error());
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build, false);
        if (!ids) return std::unexpected(ids.error());
        v.build = std::move(*ids);
    }
    return v;
}

std::string Version::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += fmt::format("-{}", fmt::join(pre, "."));
    if (!build.empty()) s += fmt::format("+{}", fmt::join(build, "."));
    return s;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release comes before the release itself.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Here both lists are empty, which compares equal, or both are filled.
    return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = compare_precedence(*this, other); c != 0) return c;
    // An empty list sorts before a filled one. The result is equal only for identical lists, which
    // keeps this order in step with the defaulted operator==.
    return compare_identifiers(build, other.build);
}

}  // namespace tdlib::text

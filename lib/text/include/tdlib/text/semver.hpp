#pragma once
// Semantic Versioning 2.0.0 versions: strict parsing, text form and ordering.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tdlib::text {

struct SemverError {
    std::string reason;
    // "invalid semantic version: <reason>"
    std::string to_string() const;
    bool operator==(const SemverError&) const = default;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, in order
    std::vector<std::string> build;  // build metadata identifiers, in order

    static std::expected<Version, SemverError> parse(std::string_view text);
    std::string to_string() const;

    // Precedence first; versions of equal precedence are ordered by their build metadata (none
    // before any, then identifier by identifier as pre-release identifiers are), so that only
    // identical versions compare equal.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const = default;
};

// Semantic Versioning precedence: build metadata plays no part.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace tdlib::text

/*
 * Checks identity fingerprints, stores them in dashed groups of four, and words the related
 * errors. parse takes the plain 16-character form, while matches and ungrouped strip the dashes
 * again, so both forms of a fingerprint can be compared.
 */
#include "td_core/identity_fingerprint.hpp"

#include <fmt/format.h>

#include "td_core/error_text.hpp"

namespace td_core {

namespace {
constexpr error_text::Variant kIdentityFingerprintErrors[] = {
    {"Mismatch", error_text::Payload::None, "fingerprint mismatch"},
    {"InvalidFormat", error_text::Payload::Text, "invalid fingerprint format: {}"},
};

constexpr std::size_t kFingerprintChars = 16;

// Tests the ASCII ranges directly, so the result does not depend on the locale.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string without_dashes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '-') out.push_back(c);
    }
    return out;
}
}  // namespace

TD_ERROR_TEXTS(IdentityFingerprintError, kIdentityFingerprintErrors)

std::string PublicKeyLengthError::to_string() const {
    return fmt::format("Invalid public key length: expected {}, got {}", expected, got);
}

std::string PublicKeyLengthError::debug() const {
    return fmt::format("PublicKeyLengthError {{ expected: {}, got: {} }}", expected, got);
}

std::expected<IdentityFingerprint, IdentityFingerprintError> IdentityFingerprint::parse(std::string_view text) {
    // Dashes count towards the length, so the 19-character grouped form is refused here; its
    // dashes must be removed first.
    if (text.size() != kFingerprintChars) {
        return std::unexpected(IdentityFingerprintError{
            IdentityFingerprintError::Kind::InvalidFormat,
            fmt::format("expected {} characters, got {}", kFingerprintChars, text.size())});
    }
    for (char c : text) {
        if (!is_ascii_alnum(c)) {
            return std::unexpected(IdentityFingerprintError{IdentityFingerprintError::Kind::InvalidFormat,
                                                            "non-alphanumeric characters found"});
        }
    }
    std::string grouped;
    // 16 characters and 3 dashes make 19.
    grouped.reserve(19);
    // "ABCD1234EFGH5678" becomes "ABCD-1234-EFGH-5678"; the length check above makes each substr a
    // full group.
    for (std::size_t i = 0; i < kFingerprintChars; i += 4) {
        if (i != 0) grouped.push_back('-');
        grouped.append(text.substr(i, 4));
    }
    return IdentityFingerprint(std::move(grouped));
}

// Ignores dashes wherever they stand, but upper and lower case count as different. Neither side is
// checked for length or characters.
bool IdentityFingerprint::matches(std::string_view a, std::string_view b) noexcept {
    return without_dashes(a) == without_dashes(b);
}

std::string IdentityFingerprint::ungrouped() const { return without_dashes(grouped_); }

}  // namespace td_core

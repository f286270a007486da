#pragma once
// Text form of a device's identity fingerprint: 16 ASCII letters or digits shown as four groups of
// four joined by "-".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace td_core {

struct IdentityFingerprintError {
    enum class Kind { Mismatch, InvalidFormat };
    Kind kind;
    std::string detail;  // InvalidFormat: the reason

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const IdentityFingerprintError&, const IdentityFingerprintError&) = default;
};

// A public key of the wrong length was given to the fingerprint derivation.
struct PublicKeyLengthError {
    std::uint64_t expected = 0;
    std::uint64_t got = 0;

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const PublicKeyLengthError&, const PublicKeyLengthError&) = default;
};

class IdentityFingerprint {
public:
    // Takes the 16 characters without separators; letter case is kept.
    static std::expected<IdentityFingerprint, IdentityFingerprintError> parse(std::string_view text);
    // Equal once every "-" is removed from both (case-sensitive).
    static bool matches(std::string_view a, std::string_view b) noexcept;

    // The grouped form, 19 characters.
    const std::string& as_str() const noexcept { return grouped_; }
    // The 16 characters without separators.
    std::string ungrouped() const;

    friend bool operator==(const IdentityFingerprint&, const IdentityFingerprint&) = default;

private:
    explicit IdentityFingerprint(std::string grouped) : grouped_(std::move(grouped)) {}
    std::string grouped_;
};

}  // namespace td_core

#pragma once
// Content identity: the BLAKE3 content hash of one representation, the order-free hash of a whole
// snapshot, and their common text form "blake3v1:<64 lower-case hex digits>".

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace td_core::clipboard {

class ClipboardRepresentation;

inline constexpr std::string_view kHashAlgorithmTag = "blake3v1";
// Length of the text form: tag, colon, 64 digits.
inline constexpr std::size_t kHashTextLength = 73;

// Why a hash text was refused.
class HashParseError {
public:
    enum class Kind { InvalidFormat, UnsupportedAlgorithm, InvalidHex, InvalidLength };

    static HashParseError invalid_format(std::string text) { return {Kind::InvalidFormat, std::move(text)}; }
    static HashParseError unsupported_algorithm(std::string tag) {
        return {Kind::UnsupportedAlgorithm, std::move(tag)};
    }
    static HashParseError invalid_hex() { return {Kind::InvalidHex, {}}; }
    static HashParseError invalid_length() { return {Kind::InvalidLength, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The whole text (InvalidFormat) or the tag (UnsupportedAlgorithm).
    const std::string& detail() const noexcept { return detail_; }
    std::string to_string() const;

    friend bool operator==(const HashParseError&, const HashParseError&) = default;

private:
    HashParseError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

using HashBytes = std::array<std::uint8_t, 32>;

// The text form of 32 hash bytes.
std::string hash_to_text(const HashBytes& bytes);
std::expected<HashBytes, HashParseError> parse_hash_text(std::string_view text);

// BLAKE3 digest of a byte string.
class ContentHash {
public:
    ContentHash() = default;
    explicit constexpr ContentHash(const HashBytes& bytes) : bytes_(bytes) {}

    static ContentHash of(std::span<const std::uint8_t> data);
    static ContentHash of(std::string_view data);
    static std::expected<ContentHash, HashParseError> parse(std::string_view text);

    const HashBytes& bytes() const noexcept { return bytes_; }
    std::string to_string() const { return hash_to_text(bytes_); }

    friend bool operator==(const ContentHash&, const ContentHash&) = default;
    friend auto operator<=>(const ContentHash&, const ContentHash&) = default;

private:
    HashBytes bytes_{};
};

// BLAKE3 over "snapshot-hash-v1|" and the snapshot's content hashes sorted as byte strings, so it
// depends only on the multiset of payloads, not on their order, formats or MIME types.
class SnapshotHash {
public:
    SnapshotHash() = default;
    explicit constexpr SnapshotHash(const HashBytes& bytes) : bytes_(bytes) {}

    static SnapshotHash compute(std::span<const ClipboardRepresentation> representations);
    static SnapshotHash from_content_hashes(std::span<const ContentHash> hashes);
    static std::expected<SnapshotHash, HashParseError> parse(std::string_view text);

    const HashBytes& bytes() const noexcept { return bytes_; }
    std::string to_string() const { return hash_to_text(bytes_); }

    friend bool operator==(const SnapshotHash&, const SnapshotHash&) = default;
    friend auto operator<=>(const SnapshotHash&, const SnapshotHash&) = default;

private:
    HashBytes bytes_{};
};

}  // namespace td_core::clipboard

template <>
struct fmt::formatter<td_core::clipboard::ContentHash> : fmt::formatter<std::string_view> {
    auto format(const td_core::clipboard::ContentHash& h, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<td_core::clipboard::SnapshotHash> : fmt::formatter<std::string_view> {
    auto format(const td_core::clipboard::SnapshotHash& h, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
    }
};

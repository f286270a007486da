/*
 * Computes BLAKE3 hashes of content and of whole snapshots, and converts them to and from the text
 * form "tag:hex". Both hash types share one parser, which reports the first fault it meets as a
 * HashParseError.
 */
#include "td_core/clipboard/hash.hpp"

#include <algorithm>
#include <vector>

#include "tdlib/blake3/blake3.hpp"
#include "td_core/clipboard/representation.hpp"
#include "tdlib/text/encoding.hpp"

namespace td_core::clipboard {

std::string HashParseError::to_string() const {
    switch (kind_) {
        case Kind::InvalidFormat: return "invalid content hash format: " + detail_;
        case Kind::UnsupportedAlgorithm: return "unsupported hash algorithm: " + detail_;
        case Kind::InvalidHex: return "invalid hex encoding for content hash";
        case Kind::InvalidLength: return "invalid byte length for content hash";
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return {};
}

std::string hash_to_text(const HashBytes& bytes) {
    std::string out(kHashAlgorithmTag);
    out.push_back(':');
    out += tdlib::text::hex_encode(bytes);
    return out;
}

std::expected<HashBytes, HashParseError> parse_hash_text(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(HashParseError::invalid_format(std::string(text)));
    auto tag = text.substr(0, colon);
    if (tag != kHashAlgorithmTag) return std::unexpected(HashParseError::unsupported_algorithm(std::string(tag)));
    // Everything after the first colon must be hex, so a second colon ends up here and is not
    // treated as another separator.
    auto decoded = tdlib::text::hex_decode(text.substr(colon + 1));
    if (!decoded) return std::unexpected(HashParseError::invalid_hex());
    HashBytes out;
    // Must come before the copy, which would otherwise overrun the fixed-size array on longer
    // input.
    if (decoded->size() != out.size()) return std::unexpected(HashParseError::invalid_length());
    std::copy(decoded->begin(), decoded->end(), out.begin());
    return out;
}

ContentHash ContentHash::of(std::span<const std::uint8_t> data) { return ContentHash(tdlib::blake3::hash(data)); }

ContentHash ContentHash::of(std::string_view data) { return ContentHash(tdlib::blake3::hash(data)); }

std::expected<ContentHash, HashParseError> ContentHash::parse(std::string_view text) {
    auto bytes = parse_hash_text(text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return ContentHash(*bytes);
}

// Sorting a copy makes the result independent of the order of the hashes. Duplicates are kept, so
// {A, A} and {A} hash differently.
SnapshotHash SnapshotHash::from_content_hashes(std::span<const ContentHash> hashes) {
    std::vector<ContentHash> sorted(hashes.begin(), hashes.end());
    // Lexicographic order of std::array<uint8_t> is the unsigned byte-string order.
    std::sort(sorted.begin(), sorted.end());
    tdlib::blake3::Hasher hasher;
    // The prefix keeps a snapshot of one item from hashing like that item's bare hash bytes. An
    // empty snapshot hashes the prefix alone.
    hasher.update(std::string_view("snapshot-hash-v1|"));
    for (const auto& h : sorted) hasher.update(std::span<const std::uint8_t>(h.bytes()));
    return SnapshotHash(hasher.finalize());
}

SnapshotHash SnapshotHash::compute(std::span<const ClipboardRepresentation> representations) {
    std::vector<ContentHash> hashes;
    hashes.reserve(representations.size());
    for (const auto& r : representations) hashes.push_back(r.content_hash());
    return from_content_hashes(hashes);
}

// The text has the same form as a ContentHash and does not say which of the two it is; the caller
// must know.
std::expected<SnapshotHash, HashParseError> SnapshotHash::parse(std::string_view text) {
    auto bytes = parse_hash_text(text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return SnapshotHash(*bytes);
}

}  // namespace td_core::clipboard

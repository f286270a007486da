#pragma once
// The plaintext of one clipboard message between devices: the representations of a snapshot,
// then optionally the references of blobs the sender published for the receiver to fetch.
// Fixed-width little-endian integers and length-prefixed texts; every count and length has a
// limit that is checked, together with the bytes actually left, before anything is allocated.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td_core/bytes.hpp"
#include "td_core/clipboard/representation.hpp"
#include "td_core/ids.hpp"

namespace td_application::usecases::clipboard_sync::payload_codec {

inline constexpr std::size_t kMaxRepresentations = 1024;
inline constexpr std::size_t kMaxFormatIdLen = 1024;
inline constexpr std::size_t kMaxMimeLen = 1024;
inline constexpr std::size_t kMaxDataLen = 268'435'456;
inline constexpr std::size_t kMaxBlobRefs = 1024;
inline constexpr std::size_t kMaxTicketLen = 65'536;
inline constexpr std::size_t kMaxShortString = 8192;
// Written as the length of an absent optional text; a present one is never this long.
inline constexpr std::uint16_t kAbsentString = 0xFFFF;
inline constexpr std::string_view kBlobRefsMagic = "TDBS";

// A blob the receiver fetches: a file of a file list, or the bytes of an oversized representation.
struct BlobRef {
    td_core::Bytes ticket;  // the encoded fetch ticket, carried as it is
    td_core::EntryId entry_id;
    std::optional<std::string> filename;
    std::optional<std::string> mime;
    std::uint64_t size_bytes = 0;
    // The representation whose bytes the blob carries; none for a file.
    std::optional<std::uint32_t> representation_index;

    friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

struct PayloadCodecError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    friend bool operator==(const PayloadCodecError&, const PayloadCodecError&) = default;
};

struct EncodedEnvelope {
    td_core::Bytes bytes;
    std::string content_hash;  // the snapshot hash's text: the message header's content hash
};

struct DecodedEnvelope {
    td_core::clipboard::ClipboardSnapshot snapshot;
    std::vector<BlobRef> blob_refs;  // empty without the extension
};

std::expected<EncodedEnvelope, PayloadCodecError> encode_v3_envelope(const td_core::clipboard::ClipboardSnapshot& snapshot);

// Appends the extension to an encoded envelope. With no references the caller sends the
// envelope as it is; an empty list is still encoded if asked for.
std::expected<td_core::Bytes, PayloadCodecError> append_blob_refs_extension(td_core::Bytes envelope,
                                                                             const std::vector<BlobRef>& refs);

// A u16 length (at most 8192) and the text; `field` names it in the error.
std::expected<void, std::string> write_short_string(td_core::Bytes& out, std::string_view text, std::string_view field);
// As above; an absent text is the length 0xFFFF alone.
std::expected<void, std::string> write_optional_short_string(td_core::Bytes& out, const std::optional<std::string>& text,
                                                             std::string_view field);

// Either the whole snapshot and reference list or an error; decoded representations get new ids.
std::expected<DecodedEnvelope, PayloadCodecError> decode_v3_envelope(std::span<const std::uint8_t> payload);

}  // namespace td_application::usecases::clipboard_sync::payload_codec

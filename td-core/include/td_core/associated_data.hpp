#pragma once
// Associated data under which stored and transferred bytes are sealed; changing any of these
// makes existing ciphertexts unreadable.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "td_core/ids.hpp"

namespace td_core {

// "td:inline:v1|{event_id}|{representation_id}"
std::string representation_inline_aad(const EventId& event_id, const RepresentationId& representation_id);
// "td:blob:v2|{blob_id}"
std::string blob_aad(const BlobId& blob_id);
// "td:title:v1|{entry_id}"
std::string entry_title_aad(const EntryId& entry_id);
// "td:search-preview:v1|{entry_id}"
std::string search_preview_aad(const EntryId& entry_id);
// The scope label of inline-data encryption.
std::string_view scope_label_space() noexcept;

namespace chunked_transfer {
// The 16-byte transfer id followed by the chunk index, little-endian.
std::array<std::uint8_t, 20> chunk_aad(std::span<const std::uint8_t, 16> transfer_id, std::uint32_t chunk_index) noexcept;
}  // namespace chunked_transfer

}  // namespace td_core

/*
 * Builds the associated data that binds sealed content to its purpose and ids. Opening needs the
 * same bytes as sealing, so changing a prefix, separator or id order makes existing data fail to
 * open.
 */
#include "td_core/associated_data.hpp"

#include <algorithm>

namespace td_core {

std::string representation_inline_aad(const EventId& event_id, const RepresentationId& representation_id) {
    return "td:inline:v1|" + event_id.str() + "|" + representation_id.str();
}

std::string entry_title_aad(const EntryId& entry_id) { return "td:title:v1|" + entry_id.str(); }

std::string search_preview_aad(const EntryId& entry_id) { return "td:search-preview:v1|" + entry_id.str(); }

std::string blob_aad(const BlobId& blob_id) { return "td:blob:v2|" + blob_id.str(); }

std::string_view scope_label_space() noexcept { return "space"; }

namespace chunked_transfer {

std::array<std::uint8_t, 20> chunk_aad(std::span<const std::uint8_t, 16> transfer_id, std::uint32_t chunk_index) noexcept {
    std::array<std::uint8_t, 20> out{};
    std::copy(transfer_id.begin(), transfer_id.end(), out.begin());
    // Bytes 16 to 19 hold the index, lowest byte first: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<std::uint8_t>(chunk_index >> (8 * i));
    return out;
}

}  // namespace chunked_transfer
}  // namespace td_core

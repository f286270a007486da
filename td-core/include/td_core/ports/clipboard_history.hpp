#pragma once
// Storage ports of the clipboard history. Failures are general errors carrying the underlying
// message; a missing row is a result (none, false, an empty list), never an error.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "td_core/records/clipboard_history.hpp"
#include "tdlib/error/error.hpp"

namespace td_core::ports {

template <class T>
using Task = boost::asio::awaitable<std::expected<T, tdlib::error::Error>>;

class ClipboardEntryRepositoryPort {
public:
    virtual ~ClipboardEntryRepositoryPort() = default;
    // The entry and its selection, both or neither.
    virtual Task<void> save_entry(const clipboard::ClipboardEntry& entry,
                                  const clipboard::ClipboardSelection& selection) = 0;
    virtual Task<std::optional<clipboard::ClipboardEntry>> get_entry(const EntryId& entry_id) = 0;
    // Newest active time first.
    virtual Task<std::vector<clipboard::ClipboardEntry>> list_entries(std::uint64_t limit, std::uint64_t offset) = 0;
    // Whether an entry was changed.
    virtual Task<bool> touch_entry(const EntryId& entry_id, std::int64_t active_time_ms) = 0;
    // Its selection goes with it; the event stays. How many entry rows went (0 or 1): of two
    // racing deletes only one removes the row.
    virtual Task<std::uint64_t> delete_entry(const EntryId& entry_id) = 0;
    // The entry of any event with this snapshot hash text.
    virtual Task<std::optional<EntryId>> find_entry_by_snapshot_hash(const std::string& snapshot_hash) = 0;
};

class ClipboardEventWriterPort {
public:
    virtual ~ClipboardEventWriterPort() = default;
    // The event with all its representations, or nothing.
    virtual Task<void> insert_event(const clipboard::ClipboardEvent& event,
                                    const std::vector<clipboard::SnapshotRepresentation>& representations) = 0;
    virtual Task<void> delete_event(const EventId& event_id) = 0;
};

class ClipboardRepresentationRepository {
public:
    virtual ~ClipboardRepresentationRepository() = default;
    virtual Task<std::optional<clipboard::SnapshotRepresentation>> get_representation(
        const EventId& event_id, const RepresentationId& representation_id) = 0;
    virtual Task<std::optional<clipboard::SnapshotRepresentation>> get_representation_by_id(
        const RepresentationId& representation_id) = 0;
    virtual Task<std::optional<clipboard::SnapshotRepresentation>> get_representation_by_blob_id(
        const BlobId& blob_id) = 0;
    virtual Task<void> update_blob_id(const RepresentationId& representation_id, const BlobId& blob_id) = 0;
    // Sets the blob id only where none is set; true when it did.
    virtual Task<bool> update_blob_id_if_none(const RepresentationId& representation_id, const BlobId& blob_id) = 0;
    // Moves the payload state when the stored one is among `expected_states`.
    virtual Task<clipboard::ProcessingUpdateOutcome> update_processing_result(
        const RepresentationId& representation_id, const std::vector<clipboard::PayloadState>& expected_states,
        const std::optional<BlobId>& blob_id, const clipboard::PayloadState& new_state,
        const std::optional<std::string>& last_error) = 0;
    virtual Task<std::vector<clipboard::SnapshotRepresentation>> get_representations_for_event(
        const EventId& event_id) = 0;
    virtual Task<void> update_mime_type(const RepresentationId& representation_id, const std::string& mime_type) = 0;
    // The ids of the representations whose payload is Staged.
    virtual Task<std::vector<RepresentationId>> list_staged_ids() = 0;
};

class ClipboardSelectionRepositoryPort {
public:
    virtual ~ClipboardSelectionRepositoryPort() = default;
    virtual Task<std::optional<clipboard::ClipboardSelection>> get_selection(const EntryId& entry_id) = 0;
    virtual Task<void> delete_selection(const EntryId& entry_id) = 0;
};

class ThumbnailRepositoryPort {
public:
    virtual ~ThumbnailRepositoryPort() = default;
    virtual Task<std::optional<clipboard::RepresentationThumbnail>> get_thumbnail(
        const RepresentationId& representation_id) = 0;
    virtual Task<void> insert_thumbnail(const clipboard::RepresentationThumbnail& thumbnail) = 0;
};

}  // namespace td_core::ports

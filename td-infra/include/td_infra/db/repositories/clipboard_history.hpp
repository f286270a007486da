#pragma once
// SQLite repositories of the clipboard history: entries with their selections, capture events
// with their representations, representation payload states, selections and thumbnails.

#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

using td_core::ports::Task;

class SqliteClipboardEntryRepository final : public td_core::ports::ClipboardEntryRepositoryPort {
public:
    explicit SqliteClipboardEntryRepository(DbPool pool) : pool_(std::move(pool)) {}

    Task<void> save_entry(const td_core::clipboard::ClipboardEntry& entry,
                          const td_core::clipboard::ClipboardSelection& selection) override;
    Task<std::optional<td_core::clipboard::ClipboardEntry>> get_entry(const td_core::EntryId& entry_id) override;
    Task<std::vector<td_core::clipboard::ClipboardEntry>> list_entries(std::uint64_t limit,
                                                                       std::uint64_t offset) override;
    Task<bool> touch_entry(const td_core::EntryId& entry_id, std::int64_t active_time_ms) override;
    Task<void> delete_entry(const td_core::EntryId& entry_id) override;
    Task<std::optional<td_core::EntryId>> find_entry_by_snapshot_hash(const std::string& snapshot_hash) override;

private:
    DbPool pool_;
};

class SqliteClipboardEventRepository final : public td_core::ports::ClipboardEventWriterPort {
public:
    explicit SqliteClipboardEventRepository(DbPool pool) : pool_(std::move(pool)) {}

    Task<void> insert_event(const td_core::clipboard::ClipboardEvent& event,
                            const std::vector<td_core::clipboard::SnapshotRepresentation>& representations) override;
    Task<void> delete_event(const td_core::EventId& event_id) override;

private:
    DbPool pool_;
};

class SqliteRepresentationRepository final : public td_core::ports::ClipboardRepresentationRepository {
public:
    explicit SqliteRepresentationRepository(DbPool pool) : pool_(std::move(pool)) {}

    Task<std::optional<td_core::clipboard::SnapshotRepresentation>> get_representation(
        const td_core::EventId& event_id, const td_core::RepresentationId& representation_id) override;
    Task<std::optional<td_core::clipboard::SnapshotRepresentation>> get_representation_by_id(
        const td_core::RepresentationId& representation_id) override;
    Task<std::optional<td_core::clipboard::SnapshotRepresentation>> get_representation_by_blob_id(
        const td_core::BlobId& blob_id) override;
    Task<void> update_blob_id(const td_core::RepresentationId& representation_id,
                              const td_core::BlobId& blob_id) override;
    Task<bool> update_blob_id_if_none(const td_core::RepresentationId& representation_id,
                                      const td_core::BlobId& blob_id) override;
    Task<td_core::clipboard::ProcessingUpdateOutcome> update_processing_result(
        const td_core::RepresentationId& representation_id,
        const std::vector<td_core::clipboard::PayloadState>& expected_states,
        const std::optional<td_core::BlobId>& blob_id, const td_core::clipboard::PayloadState& new_state,
        const std::optional<std::string>& last_error) override;
    Task<std::vector<td_core::clipboard::SnapshotRepresentation>> get_representations_for_event(
        const td_core::EventId& event_id) override;
    Task<void> update_mime_type(const td_core::RepresentationId& representation_id,
                                const std::string& mime_type) override;

private:
    DbPool pool_;
};

class SqliteClipboardSelectionRepository final : public td_core::ports::ClipboardSelectionRepositoryPort {
public:
    explicit SqliteClipboardSelectionRepository(DbPool pool) : pool_(std::move(pool)) {}

    Task<std::optional<td_core::clipboard::ClipboardSelection>> get_selection(const td_core::EntryId& entry_id) override;
    Task<void> delete_selection(const td_core::EntryId& entry_id) override;

private:
    DbPool pool_;
};

class SqliteThumbnailRepository final : public td_core::ports::ThumbnailRepositoryPort {
public:
    explicit SqliteThumbnailRepository(DbPool pool) : pool_(std::move(pool)) {}

    Task<std::optional<td_core::clipboard::RepresentationThumbnail>> get_thumbnail(
        const td_core::RepresentationId& representation_id) override;
    Task<void> insert_thumbnail(const td_core::clipboard::RepresentationThumbnail& thumbnail) override;

private:
    DbPool pool_;
};

// The stored text of a payload state ("Failed" carries no message).
std::string_view payload_state_text(const td_core::clipboard::PayloadState& state);

}  // namespace td_infra::db::repositories

/*
 * Tracks each representation from capture to its final payload state. Readers find one by event
 * and id, by id alone or by blob id, while the background work links blobs and moves states. Those
 * workers can meet on the same row, which is why some updates are conditional and report what
 * happened.
 */
#pragma once
// SQLite repository of snapshot representations and their payload states.

#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

using td_core::ports::Task;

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
    // The conditional form of update_blob_id: a blob id already present stays, and the bool tells
    // the caller whether its own was taken.
    Task<bool> update_blob_id_if_none(const td_core::RepresentationId& representation_id,
                                      const td_core::BlobId& blob_id) override;
    // The expected states guard the change: with Staged and Processing expected, a row already
    // Lost is not turned into BlobReady. A move to BlobReady needs a blob id, since such a row
    // without one can never be read. The stored text of Failed has no message, so the reason goes
    // in last_error.
    Task<td_core::clipboard::ProcessingUpdateOutcome> update_processing_result(
        const td_core::RepresentationId& representation_id,
        const std::vector<td_core::clipboard::PayloadState>& expected_states,
        const std::optional<td_core::BlobId>& blob_id, const td_core::clipboard::PayloadState& new_state,
        const std::optional<std::string>& last_error) override;
    Task<std::vector<td_core::clipboard::SnapshotRepresentation>> get_representations_for_event(
        const td_core::EventId& event_id) override;
    // Gives ids without payloads, enough to compare Staged rows with the files in the spool.
    Task<std::vector<td_core::RepresentationId>> list_staged_ids() override;
    Task<void> update_mime_type(const td_core::RepresentationId& representation_id,
                                const std::string& mime_type) override;

private:
    DbPool pool_;
};

// The stored text of a payload state ("Failed" carries no message).
std::string_view payload_state_text(const td_core::clipboard::PayloadState& state);

}  // namespace td_infra::db::repositories

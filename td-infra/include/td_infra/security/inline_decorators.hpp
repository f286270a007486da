#pragma once
// Inline clipboard data and entry titles are stored only sealed. These decorators sit in front
// of the database ports: the writers seal, the readers open; everything else passes through.

#include <memory>

#include "td_core/ports/clipboard_history.hpp"
#include "td_core/ports/history_batches.hpp"
#include "td_core/security/cipher_ports.hpp"

namespace td_infra::security::encrypting_clipboard_event_writer {

class EncryptingClipboardEventWriter final : public td_core::ports::ClipboardEventWriterPort {
public:
    EncryptingClipboardEventWriter(std::shared_ptr<td_core::ports::ClipboardEventWriterPort> inner,
                                   std::shared_ptr<td_core::BlobCipherPort> cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    td_core::ports::Task<void> insert_event(const td_core::clipboard::ClipboardEvent& event,
                                            const std::vector<td_core::clipboard::SnapshotRepresentation>& reps) override;
    td_core::ports::Task<void> delete_event(const td_core::EventId& event_id) override;

private:
    std::shared_ptr<td_core::ports::ClipboardEventWriterPort> inner_;
    std::shared_ptr<td_core::BlobCipherPort> cipher_;
};

}  // namespace td_infra::security::encrypting_clipboard_event_writer

namespace td_infra::security::decrypting_representation_repo {

// The last error of a representation whose sealed inline data does not open (another space's
// key, a locked session); such a representation is reported Failed, in memory only.
inline constexpr const char* kUndecryptable = "inline data could not be decrypted";

class DecryptingRepresentationRepository final : public td_core::ports::ClipboardRepresentationRepository {
public:
    DecryptingRepresentationRepository(std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> inner,
                                       std::shared_ptr<td_core::BlobCipherPort> cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    using SnapshotRepresentation = td_core::clipboard::SnapshotRepresentation;
    template <class T>
    using Task = td_core::ports::Task<T>;

    Task<std::optional<SnapshotRepresentation>> get_representation(const td_core::EventId& event_id,
                                                                   const td_core::RepresentationId& id) override;
    // Inline data comes back sealed: the event id is unknown here.
    Task<std::optional<SnapshotRepresentation>> get_representation_by_id(const td_core::RepresentationId& id) override;
    Task<std::optional<SnapshotRepresentation>> get_representation_by_blob_id(const td_core::BlobId& blob_id) override;
    Task<void> update_blob_id(const td_core::RepresentationId& id, const td_core::BlobId& blob_id) override;
    Task<bool> update_blob_id_if_none(const td_core::RepresentationId& id, const td_core::BlobId& blob_id) override;
    Task<td_core::clipboard::ProcessingUpdateOutcome> update_processing_result(
        const td_core::RepresentationId& id, const std::vector<td_core::clipboard::PayloadState>& expected_states,
        const std::optional<td_core::BlobId>& blob_id, const td_core::clipboard::PayloadState& new_state,
        const std::optional<std::string>& last_error) override;
    Task<std::vector<SnapshotRepresentation>> get_representations_for_event(const td_core::EventId& event_id) override;
    Task<void> update_mime_type(const td_core::RepresentationId& id, const std::string& mime_type) override;

private:
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> inner_;
    std::shared_ptr<td_core::BlobCipherPort> cipher_;
};

}  // namespace td_infra::security::decrypting_representation_repo

namespace td_infra::security::encrypting_entry_repository {

// Titles are sealed under "td:title:v1|{entry_id}"; a stored title that is not a sealed record
// (written before) reads back unchanged, and one that does not open reads back absent.
class EncryptingEntryRepository final : public td_core::ports::ClipboardEntryRepositoryPort {
public:
    EncryptingEntryRepository(std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> inner,
                              std::shared_ptr<td_core::BlobCipherPort> cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    template <class T>
    using Task = td_core::ports::Task<T>;
    Task<void> save_entry(const td_core::clipboard::ClipboardEntry& entry,
                          const td_core::clipboard::ClipboardSelection& selection) override;
    Task<std::optional<td_core::clipboard::ClipboardEntry>> get_entry(const td_core::EntryId& entry_id) override;
    Task<std::vector<td_core::clipboard::ClipboardEntry>> list_entries(std::uint64_t limit, std::uint64_t offset) override;
    Task<bool> touch_entry(const td_core::EntryId& entry_id, std::int64_t active_time_ms) override;
    Task<void> delete_entry(const td_core::EntryId& entry_id) override;
    Task<std::optional<td_core::EntryId>> find_entry_by_snapshot_hash(const std::string& snapshot_hash) override;

private:
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> inner_;
    std::shared_ptr<td_core::BlobCipherPort> cipher_;
};

std::string title_aad(const td_core::EntryId& entry_id);

}  // namespace td_infra::security::encrypting_entry_repository

namespace td_infra::security::decrypting_history_batch_repo {

// The whole-page and many-entry reads, opened as the single-row decorators open them: titles as
// the entry repository does, a page's preview as get_representation does (a seal that does not
// open fails that lookup), a delete target's representations as get_representations_for_event.
class DecryptingHistoryBatchRepository final : public td_core::ports::ClipboardHistoryBatchPort {
public:
    DecryptingHistoryBatchRepository(std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> inner,
                                     std::shared_ptr<td_core::BlobCipherPort> cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    td_core::ports::Task<std::vector<td_core::ports::HistoryPageItem>> read_page(std::uint64_t limit,
                                                                                std::uint64_t offset) override;
    td_core::ports::Task<std::vector<td_core::ports::HistoryDeleteTarget>> get_delete_targets(
        const std::vector<td_core::EntryId>& entry_ids) override;
    td_core::ports::Task<void> delete_entries(const std::vector<td_core::ports::HistoryEntryKey>& entries) override;

private:
    std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> inner_;
    std::shared_ptr<td_core::BlobCipherPort> cipher_;
};

}  // namespace td_infra::security::decrypting_history_batch_repo

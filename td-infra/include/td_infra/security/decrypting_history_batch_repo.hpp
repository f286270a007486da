#pragma once
// Opens the whole-page and many-entry reads of the history.

#include <memory>

#include "td_core/ports/history_batches.hpp"
#include "td_core/security/cipher_ports.hpp"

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
    // Counts only the entries whose preview opens, as the page lists only those.
    td_core::ports::Task<td_core::ports::HistoryTotals> page_totals(std::uint64_t limit) override;
    td_core::ports::Task<std::vector<td_core::ports::HistoryPreview>> read_previews(std::uint64_t limit) override;
    td_core::ports::Task<std::vector<td_core::ports::HistoryDeleteTarget>> get_delete_targets(
        const std::vector<td_core::EntryId>& entry_ids) override;
    td_core::ports::Task<std::vector<td_core::EntryId>> delete_entries(const std::vector<td_core::ports::HistoryEntryKey>& entries) override;

private:
    std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> inner_;
    std::shared_ptr<td_core::BlobCipherPort> cipher_;
};

}  // namespace td_infra::security::decrypting_history_batch_repo

#pragma once
// SQLite side of the whole-page and many-entry history work: each call is one job on the
// blocking pool on one connection, with IN (...) lookups of a bounded size over kept statements.

#include "td_core/ports/history_batches.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

class SqliteClipboardHistoryBatchRepository final : public td_core::ports::ClipboardHistoryBatchPort {
public:
    explicit SqliteClipboardHistoryBatchRepository(DbPool pool) : pool_(std::move(pool)) {}

    td_core::ports::Task<std::vector<td_core::ports::HistoryPageItem>> read_page(std::uint64_t limit,
                                                                                std::uint64_t offset) override;
    td_core::ports::Task<td_core::ports::HistoryTotals> page_totals(std::uint64_t limit) override;
    td_core::ports::Task<std::vector<td_core::ports::HistoryPreview>> read_previews(std::uint64_t limit) override;
    td_core::ports::Task<std::vector<td_core::ports::HistoryDeleteTarget>> get_delete_targets(
        const std::vector<td_core::EntryId>& entry_ids) override;
    td_core::ports::Task<std::vector<td_core::EntryId>> delete_entries(const std::vector<td_core::ports::HistoryEntryKey>& entries) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories

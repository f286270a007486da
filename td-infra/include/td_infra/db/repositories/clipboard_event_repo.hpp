/*
 * Writes and deletes capture events; reading their representations back is the representation
 * repository's part.
 */
#pragma once
// SQLite repository of capture events with their representations.

#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

using td_core::ports::Task;

class SqliteClipboardEventRepository final : public td_core::ports::ClipboardEventWriterPort {
public:
    explicit SqliteClipboardEventRepository(DbPool pool) : pool_(std::move(pool)) {}

    // The representations travel with their event because they are later looked up by its id, so
    // an event stored alone would have no content.
    Task<void> insert_event(const td_core::clipboard::ClipboardEvent& event,
                            const std::vector<td_core::clipboard::SnapshotRepresentation>& representations) override;
    Task<void> delete_event(const td_core::EventId& event_id) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories

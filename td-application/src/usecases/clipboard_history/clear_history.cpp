/*
 * Deletes the whole clipboard history and reports how many entries went and which failed. It first
 * lists the entries page by page into memory, then hands them to delete_batch in slices. With a
 * batch port, a slice has its targets looked up together, is cleaned up entry by entry, and loses
 * its rows in one transaction; without the port, or when a batch step fails, the work falls back
 * to the single delete use case. The order per entry is the same either way: clean up, delete
 * rows, then finish.
 */
#include "td_application/usecases/clipboard_history/clear_history.hpp"

#include <unordered_map>
#include <unordered_set>

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::clipboard_history {
namespace {
constexpr const char* kTarget = "td_application::usecases::clipboard_history::clear_history";
}  // namespace

// For AllFailed the detail is the number of failed entries, for List it is the repository's error
// text.
std::string ClearHistoryError::to_string() const {
    switch (kind) {
        case Kind::List: return "Failed to list entries for bulk delete: " + detail;
        case Kind::AllFailed: return "All " + detail + " entries failed to delete";
    }
    return detail;
}

namespace {

void record_failure(ClearHistoryResult& result, const std::string& entry_id, const DeleteEntryError& failure) {
    // Deleted meanwhile by another request: counted there, neither removed nor failed here.
    if (failure.kind == DeleteEntryError::Kind::NotFound) {
        TD_DEBUG(kTarget, "Entry already deleted during bulk clear", {"entry_id", entry_id});
        return;
    }
    const std::string error = failure.to_string();
    TD_WARN(kTarget, "Failed to delete entry during bulk clear", {"entry_id", entry_id}, {"error", error});
    result.failed_entries.push_back({entry_id, error});
}

}  // namespace

boost::asio::awaitable<void> ClearHistoryUseCase::delete_batch(DeleteClipboardEntryUseCase& del,
                                                               std::span<const td_core::clipboard::ClipboardEntry> batch,
                                                               ClearHistoryResult& result) {
    // Captures by reference, which holds because delete_batch awaits it to the end while its own
    // frame is alive.
    auto one_by_one = [&]() -> boost::asio::awaitable<void> {
        for (const auto& entry : batch) {
            auto done = co_await del.execute(entry.entry_id.str());
            if (done) {
                ++result.deleted_count;
            } else {
                record_failure(result, entry.entry_id.str(), done.error());
            }
        }
    };
    if (!parts_.batches) {
        co_await one_by_one();
        co_return;
    }

    std::vector<td_core::EntryId> ids;
    ids.reserve(batch.size());
    for (const auto& entry : batch) ids.push_back(entry.entry_id);
    auto targets = co_await parts_.batches->get_delete_targets(ids);
    // Without the batch lookup each entry gets the single delete, with its own errors.
    if (!targets) {
        co_await one_by_one();
        co_return;
    }
    // The pointers lead into the targets vector, so that vector must not grow or be moved while
    // the pending list uses them. An id without an entry here was not found.
    std::unordered_map<std::string, td_core::ports::HistoryDeleteTarget*> by_id;
    for (auto& t : *targets) by_id.emplace(t.key.entry_id.str(), &t);

    // Each entry as the single delete handles it, its span open until its rows are gone; the rows
    // of the whole batch then go in one transaction.
    struct Pending {
        td_core::ports::HistoryDeleteTarget* target = nullptr;  // none: not found
        tdlib::log::Span span;
        std::optional<DeleteClipboardEntryUseCase::Representations> representations;
        std::optional<DeleteEntryError> failure;
    };
    std::vector<Pending> pending(batch.size());
    std::vector<td_core::ports::HistoryEntryKey> keys;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string& entry_id = batch[i].entry_id.str();
        auto& p = pending[i];
        // Stored in the pending list so that it outlasts this loop; the guard below only enters it
        // for the current iteration.
        p.span = DeleteClipboardEntryUseCase::execute_span(entry_id);
        auto in_execute = p.span.enter();
        if (auto t = by_id.find(entry_id); t != by_id.end()) p.target = t->second;
        if (!p.target) {
            p.failure = DeleteEntryError{DeleteEntryError::Kind::NotFound, entry_id};
            // Its key is not added to the transaction; the second loop reports the failure.
            continue;
        }
        // The lookup has already read the representations, so they are passed on and clean_up
        // needs no query of its own.
        std::optional<DeleteClipboardEntryUseCase::RepresentationListing> held(std::move(p.target->representations));

        // Must come before delete_entries, while the event's rows still exist. The returned
        // representations are kept for finish.
        p.representations = co_await del.clean_up(entry_id, p.target->key.event_id, std::move(held));

        keys.push_back(p.target->key);
    }
    // Starts as a success with an empty list. If no target was found, no transaction is run and
    // the second loop merely records the entries as not found.
    std::expected<std::vector<td_core::EntryId>, tdlib::error::Error> deleted;
    if (!keys.empty()) deleted = co_await parts_.batches->delete_entries(keys);
    std::unordered_set<std::string> removed;
    if (deleted) {
        for (const auto& id : *deleted) removed.insert(id.str());
    }
    // Settles the slice in its original order, after the shared transaction has either gone
    // through or been refused.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto& p = pending[i];
        const std::string& entry_id = batch[i].entry_id.str();
        if (p.target) {
            auto in_execute = p.span.enter();
            // A refused transaction leaves every row in place: each entry's rows then go one at a
            // time, so that only the entry at fault fails, with its own error.
            if (!deleted) {
                auto rows = co_await del.delete_rows(entry_id, p.target->key.event_id);
                if (!rows) p.failure = rows.error();
            } else if (!removed.contains(entry_id)) {
                // The transaction succeeded without naming this entry, so its row was already
                // gone. record_failure logs that and leaves both counts alone.
                p.failure = DeleteEntryError{DeleteEntryError::Kind::NotFound, entry_id};
            }
            // Staged payloads are discarded here, so an entry whose rows failed to go must not get
            // this far.
            if (!p.failure) co_await del.finish(entry_id, p.target->key.event_id, p.representations);
        }
        if (p.failure) {
            record_failure(result, entry_id, *p.failure);
        } else {
            ++result.deleted_count;
        }
        // Closes this entry's span now; otherwise it would stay open until the whole slice is
        // settled.
        p.span = {};
    }
}

boost::asio::awaitable<std::expected<ClearHistoryResult, ClearHistoryError>> ClearHistoryUseCase::execute() {
    std::vector<td_core::clipboard::ClipboardEntry> all;
    std::uint64_t offset = 0;
    // Reading ends before the first deletion, because deleting between pages would shift the
    // offsets and skip entries.
    for (;;) {
        auto span = TD_INFO_SPAN(kTarget, "list_entries_batch", {"batch_size", kBatchSize}, {"offset", offset});
        auto in_span = span.enter();
        auto batch = co_await parts_.entries->list_entries(kBatchSize, offset);
        if (!batch) co_return std::unexpected(ClearHistoryError{ClearHistoryError::Kind::List, batch.error().to_string()});
        if (batch->empty()) break;
        offset += batch->size();
        // A short page is the last one. A history of exactly two full pages takes a third read,
        // which comes back empty and ends the loop.
        const bool last = batch->size() < kBatchSize;
        all.insert(all.end(), std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
        if (last) break;
    }
    TD_INFO(kTarget, "Starting bulk clipboard history deletion", {"total_entries", all.size()});

    DeleteClipboardEntryUseCase del(parts_);
    ClearHistoryResult result;
    const std::size_t step = parts_.batches ? kDeleteBatchSize : 1;
    // The final slice may be shorter: with a step of 4 and 10 entries, the slices start at 0, 4
    // and 8 and hold 4, 4 and 2.
    for (std::size_t at = 0; at < all.size(); at += step) {
        co_await delete_batch(del, std::span(all).subspan(at, std::min(step, all.size() - at)), result);
    }
    TD_INFO(kTarget, "Clipboard history cleared", {"deleted", result.deleted_count},
            {"failed", result.failed_entries.size()}, {"total", all.size()});
    // An error only if nothing was deleted and something failed. A partial success returns its
    // failures in the result, and an empty history is a success with zero counts.
    if (result.deleted_count == 0 && !result.failed_entries.empty()) {
        co_return std::unexpected(
            ClearHistoryError{ClearHistoryError::Kind::AllFailed, std::to_string(result.failed_entries.size())});
    }
    co_return result;
}

}  // namespace td_application::usecases::clipboard_history

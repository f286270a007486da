#include "td_application/usecases/clipboard_history/clear_history.hpp"

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::clipboard_history {
namespace {
constexpr const char* kTarget = "td_application::usecases::clipboard_history::clear_history";
}  // namespace

std::string ClearHistoryError::to_string() const {
    switch (kind) {
        case Kind::List: return "Failed to list entries for bulk delete: " + detail;
        case Kind::AllFailed: return "All " + detail + " entries failed to delete";
    }
    return detail;
}

boost::asio::awaitable<std::expected<ClearHistoryResult, ClearHistoryError>> ClearHistoryUseCase::execute() {
    std::vector<td_core::clipboard::ClipboardEntry> all;
    std::uint64_t offset = 0;
    for (;;) {
        auto span = TD_INFO_SPAN(kTarget, "list_entries_batch", {"batch_size", kBatchSize}, {"offset", offset});
        auto in_span = span.enter();
        auto batch = co_await parts_.entries->list_entries(kBatchSize, offset);
        if (!batch) co_return std::unexpected(ClearHistoryError{ClearHistoryError::Kind::List, batch.error().to_string()});
        if (batch->empty()) break;
        offset += batch->size();
        const bool last = batch->size() < kBatchSize;
        all.insert(all.end(), std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
        if (last) break;
    }
    TD_INFO(kTarget, "Starting bulk clipboard history deletion", {"total_entries", all.size()});

    DeleteClipboardEntryUseCase del(parts_);
    ClearHistoryResult result;
    for (const auto& entry : all) {
        auto done = co_await del.execute(entry.entry_id.str());
        if (done) {
            ++result.deleted_count;
            continue;
        }
        const std::string error = done.error().to_string();
        TD_WARN(kTarget, "Failed to delete entry during bulk clear", {"entry_id", entry.entry_id.str()}, {"error", error});
        result.failed_entries.push_back({entry.entry_id.str(), error});
    }
    TD_INFO(kTarget, "Clipboard history cleared", {"deleted", result.deleted_count},
            {"failed", result.failed_entries.size()}, {"total", all.size()});
    if (result.deleted_count == 0 && !result.failed_entries.empty()) {
        co_return std::unexpected(
            ClearHistoryError{ClearHistoryError::Kind::AllFailed, std::to_string(result.failed_entries.size())});
    }
    co_return result;
}

}  // namespace td_application::usecases::clipboard_history

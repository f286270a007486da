#pragma once
// Deleting every history entry: all entries are collected first, then deleted in collection
// order: one by one, or, when the storage takes many entries at once, with the rows of up to
// kDeleteBatchSize entries going in one transaction (clean-ups of files stay outside it).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_application/usecases/clipboard_history/delete_entry.hpp"

namespace td_application::usecases::clipboard_history {

struct ClearHistoryFailedEntry {
    std::string entry_id;
    std::string error;
    friend bool operator==(const ClearHistoryFailedEntry&, const ClearHistoryFailedEntry&) = default;
};

struct ClearHistoryResult {
    std::uint64_t deleted_count = 0;
    std::vector<ClearHistoryFailedEntry> failed_entries;  // in deletion order
};

struct ClearHistoryError {
    enum class Kind { List, AllFailed };
    Kind kind;
    std::string detail;  // List: the listing error; AllFailed: the number of failures
    std::string to_string() const;
};

class ClearHistoryUseCase {
public:
    static constexpr std::uint64_t kBatchSize = 1000;
    static constexpr std::size_t kDeleteBatchSize = 500;

    explicit ClearHistoryUseCase(HistoryDeleteParts parts) : parts_(std::move(parts)) {}

    boost::asio::awaitable<std::expected<ClearHistoryResult, ClearHistoryError>> execute();

private:
    boost::asio::awaitable<void> delete_batch(DeleteClipboardEntryUseCase& del,
                                              std::span<const td_core::clipboard::ClipboardEntry> batch,
                                              ClearHistoryResult& result);
    HistoryDeleteParts parts_;
};

}  // namespace td_application::usecases::clipboard_history

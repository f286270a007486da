#pragma once
// Deleting every history entry: all entries are collected first, then deleted one by one.

#include <cstdint>
#include <expected>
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

    explicit ClearHistoryUseCase(HistoryDeleteParts parts) : parts_(std::move(parts)) {}

    boost::asio::awaitable<std::expected<ClearHistoryResult, ClearHistoryError>> execute();

private:
    HistoryDeleteParts parts_;
};

}  // namespace td_application::usecases::clipboard_history

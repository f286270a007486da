#pragma once
// One page of the history list as the shell shows it, built from rows only (no blob or spool
// file is read). With a page reader the rows come in one storage round; without one, entry by
// entry through the single-row ports.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/clipboard_history.hpp"
#include "td_core/ports/file_transfer.hpp"
#include "td_core/ports/history_batches.hpp"

namespace td_application::usecases::clipboard_history {

struct EntryProjection {
    std::string id;
    std::string preview;
    std::string content_type;
    std::vector<std::string> file_transfers;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> file_transfer_status;
    std::optional<std::string> file_transfer_reason;
    std::optional<std::vector<std::string>> link_urls;
    std::optional<std::vector<std::string>> link_domains;  // filled by the API layer
    std::optional<std::vector<std::int64_t>> file_sizes;   // -1: size unknown
    std::optional<std::uint32_t> image_width;
    std::optional<std::uint32_t> image_height;
    std::int64_t size_bytes = 0;
    std::int64_t captured_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t active_time = 0;
    bool has_detail = false;
    bool is_encrypted = false;
    bool is_favorited = false;
    friend bool operator==(const EntryProjection&, const EntryProjection&) = default;
};

struct ListEntryProjectionsError {
    enum class Kind { InvalidLimit, Repository };
    Kind kind;
    std::string detail;
    std::string to_string() const;
    friend bool operator==(const ListEntryProjectionsError&, const ListEntryProjectionsError&) = default;
};

// A page of the history: up to its limit of entries that open, and the offset the next page
// starts at (past the entries this one read, those it skipped included).
struct EntryProjectionPage {
    std::vector<EntryProjection> rows;
    std::uint64_t next_offset = 0;
};

class ListEntryProjectionsUseCase {
public:
    static constexpr std::uint64_t kMaxLimit = 1000;

    ListEntryProjectionsUseCase(std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries,
                                std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selections,
                                std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations,
                                std::shared_ptr<td_core::ports::ThumbnailRepositoryPort> thumbnails,
                                std::shared_ptr<td_core::ports::FileTransferRepositoryPort> transfers,
                                std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> pages = nullptr,
                                std::uint64_t max_limit = kMaxLimit);

    boost::asio::awaitable<std::expected<std::vector<EntryProjection>, ListEntryProjectionsError>> execute(
        std::uint64_t limit, std::uint64_t offset);
    // The page from `offset`: entries that do not open are skipped and the page is filled from
    // the entries after it.
    boost::asio::awaitable<std::expected<EntryProjectionPage, ListEntryProjectionsError>> page(std::uint64_t limit,
                                                                                               std::uint64_t offset);

    // How many rows the page of `limit` from the top holds and the sum of their sizes: counted in
    // storage with a page reader (nothing is read or opened), else by building that page.
    boost::asio::awaitable<std::expected<td_core::ports::HistoryTotals, ListEntryProjectionsError>> totals(
        std::uint64_t limit);

private:
    boost::asio::awaitable<std::vector<td_core::ports::HistoryPageItem>> read_entry_by_entry(
        std::vector<td_core::clipboard::ClipboardEntry> entries);
    boost::asio::awaitable<std::vector<EntryProjection>> build_rows(std::vector<td_core::ports::HistoryPageItem> items);

    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries_;
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selections_;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations_;
    std::shared_ptr<td_core::ports::ThumbnailRepositoryPort> thumbnails_;
    std::shared_ptr<td_core::ports::FileTransferRepositoryPort> transfers_;
    std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> pages_;  // optional
    std::uint64_t max_limit_;  // the largest page a caller may ask for
};

// The first line that is not blank, trimmed, as an owned text.
std::optional<std::string> first_non_empty_line_owned(std::string_view text);

// The link addresses of an inline text: a uri-list's non-file entries, or a plain text made only
// of absolute URLs (one per line, or the whole text). Nothing when none qualifies.
std::optional<std::vector<std::string>> link_urls_for(std::string_view content_type_lower, std::string_view text);

}  // namespace td_application::usecases::clipboard_history

namespace td_application::usecases::list_entries {

// Cursor over link texts: the host of the next one that parses as an absolute URL with a host.
std::optional<std::string> first_parsable_url(std::vector<std::string>::const_iterator& it,
                                              std::vector<std::string>::const_iterator end);

}  // namespace td_application::usecases::list_entries

#pragma once
// The clipboard history as the local API reaches it: the listing, one entry's text and where its
// content can be fetched, statistics, the favorite acknowledgement, deleting and clearing.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_application/usecases/clipboard_history/clear_history.hpp"
#include "td_application/usecases/clipboard_history/delete_entry.hpp"
#include "td_application/usecases/clipboard_history/list_entry_projections.hpp"
#include "td_application/usecases/clipboard_history/toggle_favorite.hpp"
#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "td_core/security/blob_store_port.hpp"
#include "tdlib/error/error.hpp"

namespace td_application::facade::clipboard_history {

using usecases::clipboard_history::ClearHistoryError;
using usecases::clipboard_history::ClearHistoryResult;
using usecases::clipboard_history::DeleteEntryError;
using usecases::clipboard_history::EntryProjection;
using usecases::clipboard_history::ListEntryProjectionsError;
using usecases::clipboard_history::toggle_favorite::ToggleFavoriteError;

// The full content of an entry's preview representation.
struct EntryDetail {
    std::string id;
    td_core::SharedBytes content;  // never null
    std::int64_t size_bytes = 0;
    std::int64_t created_at_ms = 0;
    std::int64_t active_time_ms = 0;
    std::optional<std::string> mime_type;
};

// Where an entry's preview bytes are: in a blob, or in hand.
struct EntryResource {
    std::optional<td_core::BlobId> blob_id;
    td_core::SharedBytes inline_data;  // exactly when there is no blob
    std::string mime_type;                      // the resolver's; never empty
    std::int64_t size_bytes = 0;
};

struct ClipboardStats {
    std::int64_t total_items = 0;
    std::int64_t total_size = 0;
};

struct ClipboardHistoryServices {
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selections;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations;
    std::shared_ptr<td_core::ports::ThumbnailRepositoryPort> thumbnails;
    std::shared_ptr<td_core::clipboard::PayloadResolverPort> payload_resolver;
    std::shared_ptr<td_core::BlobReaderPort> blobs;
    std::shared_ptr<usecases::clipboard_history::ListEntryProjectionsUseCase> list;
    // The statistics' own listing, bounded at kStatsPageSize.
    std::shared_ptr<usecases::clipboard_history::ListEntryProjectionsUseCase> stats_list;
    std::shared_ptr<usecases::clipboard_history::DeleteClipboardEntryUseCase> delete_entry;
    std::shared_ptr<usecases::clipboard_history::ClearHistoryUseCase> clear;
};

class ClipboardHistoryFacade {
public:
    // The statistics read one page of this many entries, newest first.
    static constexpr std::uint64_t kStatsPageSize = 10000;

    explicit ClipboardHistoryFacade(ClipboardHistoryServices services) : s_(std::move(services)) {}

    boost::asio::awaitable<std::expected<std::vector<EntryProjection>, ListEntryProjectionsError>> list_entries(
        std::uint64_t limit, std::uint64_t offset);
    // The same, with the offset the next page starts at.
    boost::asio::awaitable<std::expected<usecases::clipboard_history::EntryProjectionPage, ListEntryProjectionsError>>
    list_entries_page(std::uint64_t limit, std::uint64_t offset);
    // Fails "Entry not found", "Selection not found", "Preview representation not found", "Entry
    // is not text content", or with the repository's, resolver's or blob store's own text.
    boost::asio::awaitable<std::expected<EntryDetail, tdlib::error::Error>> get_entry_detail(std::string entry_id);
    // As the detail, without the text test; a blob is named, not read.
    boost::asio::awaitable<std::expected<EntryResource, tdlib::error::Error>> get_entry_resource(std::string entry_id);
    // Entries counted and their preview sizes summed, over the newest kStatsPageSize.
    boost::asio::awaitable<std::expected<ClipboardStats, ListEntryProjectionsError>> get_stats();
    boost::asio::awaitable<std::expected<void, ToggleFavoriteError>> toggle_favorite(std::string entry_id, bool is_favorited);
    boost::asio::awaitable<std::expected<void, DeleteEntryError>> delete_entry(std::string entry_id);
    boost::asio::awaitable<std::expected<ClearHistoryResult, ClearHistoryError>> clear_history();

private:
    struct Preview {
        td_core::clipboard::ClipboardEntry entry;
        td_core::clipboard::SnapshotRepresentation representation;
    };
    struct Resolved {
        Preview preview;
        td_core::clipboard::ResolvedPayload payload;
    };
    // Entry, selection, preview representation; the text test when asked; where the bytes are.
    boost::asio::awaitable<std::expected<Preview, tdlib::error::Error>> resolve_preview(std::string entry_id);
    boost::asio::awaitable<std::expected<Resolved, tdlib::error::Error>> resolve_payload(std::string entry_id,
                                                                                          bool text_only);

    ClipboardHistoryServices s_;
};

// Whether a MIME type, as stored and case-sensitive, names text: "text/…", or anything with
// "json", "xml" or "javascript" in it. No type is never text.
bool is_text_mime_type(const std::optional<std::string>& mime_type);

}  // namespace td_application::facade::clipboard_history

/*
 * Serves the clipboard history to callers: listing, totals, single entries, favourites, deletion
 * and clearing. Most operations open a log span and pass a use case's result on. Reading one entry
 * is a chain instead: `resolve_preview` finds the entry, its selection and the preview
 * representation, `resolve_payload` adds the payload, and the two public readers shape it. The
 * first failure in that chain ends it and is returned as it stands.
 */
#include "td_application/facade/clipboard_history/facade.hpp"

#include <type_traits>
#include <variant>

#include "tdlib/log/span.hpp"

namespace td_application::facade::clipboard_history {
namespace {

constexpr const char* kTarget = "td_application::facade::clipboard_history";

using tdlib::error::Error;

}  // namespace

// A missing type counts as not text. Beyond "text/", a match anywhere in the name is enough:
// "application/json" and "image/svg+xml" pass, "image/png" does not.
bool is_text_mime_type(const std::optional<std::string>& mime_type) {
    if (!mime_type) return false;
    const std::string_view m = *mime_type;
    return m.starts_with("text/") || m.find("json") != std::string_view::npos ||
           m.find("xml") != std::string_view::npos || m.find("javascript") != std::string_view::npos;
}

boost::asio::awaitable<std::expected<std::vector<EntryProjection>, ListEntryProjectionsError>>
ClipboardHistoryFacade::list_entries(std::uint64_t limit, std::uint64_t offset) {
    auto span = TD_INFO_SPAN(kTarget, "list_entries", {"limit", limit}, {"offset", offset});
    auto in_span = span.enter();
    auto op = s_.list->execute(limit, offset);
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<usecases::clipboard_history::EntryProjectionPage, ListEntryProjectionsError>>
ClipboardHistoryFacade::list_entries_page(std::uint64_t limit, std::uint64_t offset) {
    // Uses the same span name as `list_entries`, so the two listings look alike in the logs; only
    // the use case method differs.
    auto span = TD_INFO_SPAN(kTarget, "list_entries", {"limit", limit}, {"offset", offset});
    auto in_span = span.enter();
    auto op = s_.list->page(limit, offset);
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<ClipboardHistoryFacade::Preview, Error>> ClipboardHistoryFacade::resolve_preview(
    std::string entry_id) {
    const td_core::EntryId id(std::move(entry_id));
    auto read_entry = s_.entries->get_entry(id);
    auto entry = co_await std::move(read_entry);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // Two levels are checked at each step: the outer one says whether the read worked, the inner
    // one whether anything was found. A failed read passes its own error on, while absence gets a
    // message naming the missing piece.
    if (!*entry) co_return std::unexpected(Error::msg("Entry not found"));
    auto read_selection = s_.selections->get_selection(id);
    auto selection = co_await std::move(read_selection);
    if (!selection) co_return std::unexpected(std::move(selection.error()));
    if (!*selection) co_return std::unexpected(Error::msg("Selection not found"));
    // Needs the event id from the entry and the representation id from the selection, hence the
    // order of the reads.
    auto read_rep = s_.representations->get_representation((*entry)->event_id, (*selection)->preview_rep_id);
    auto rep = co_await std::move(read_rep);
    if (!rep) co_return std::unexpected(std::move(rep.error()));
    if (!*rep) co_return std::unexpected(Error::msg("Preview representation not found"));
    co_return Preview{std::move(**entry), std::move(**rep)};
}

boost::asio::awaitable<std::expected<ClipboardHistoryFacade::Resolved, Error>> ClipboardHistoryFacade::resolve_payload(
    std::string entry_id, bool text_only) {
    auto resolve = resolve_preview(std::move(entry_id));
    auto preview = co_await std::move(resolve);
    if (!preview) co_return std::unexpected(std::move(preview.error()));
    // Checked before the payload is resolved, so an "image/png" entry is refused without that
    // work. With `text_only` unset, any type goes through.
    if (text_only && !is_text_mime_type(preview->representation.mime_type()))
        co_return std::unexpected(Error::msg("Entry is not text content"));
    auto resolve_bytes = s_.payload_resolver->resolve(preview->representation);
    auto payload = co_await std::move(resolve_bytes);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    co_return Resolved{std::move(*preview), std::move(*payload)};
}

boost::asio::awaitable<std::expected<EntryDetail, Error>> ClipboardHistoryFacade::get_entry_detail(std::string entry_id) {
    // The span takes the id before the move below empties it.
    auto span = TD_INFO_SPAN(kTarget, "get_entry_detail", {"entry_id", entry_id});
    auto in_span = span.enter();
    auto resolve = resolve_payload(std::move(entry_id), true);
    auto resolved = co_await std::move(resolve);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    td_core::SharedBytes content;
    // Bytes already in hand are moved into the shared buffer; otherwise the payload names a stored
    // blob, which takes a second read that can fail on its own.
    if (auto* in_hand = std::get_if<td_core::clipboard::ResolvedInlineBytes>(&resolved->payload)) {
        content = td_core::share_bytes(std::move(in_hand->bytes));
    } else {
        auto read_blob = s_.blobs->get(std::get<td_core::clipboard::ResolvedStoredBlob>(resolved->payload).blob_id);
        auto blob = co_await std::move(read_blob);
        if (!blob) co_return std::unexpected(std::move(blob.error()));
        content = td_core::share_bytes(std::move(*blob));
    }
    const auto& entry = resolved->preview.entry;
    const auto& rep = resolved->preview.representation;
    // The size is the one recorded on the representation, not a count of the content just read.
    co_return EntryDetail{entry.entry_id.str(), std::move(content),   rep.size_bytes(), entry.created_at_ms,
                          entry.active_time_ms, rep.mime_type()};
}

boost::asio::awaitable<std::expected<EntryResource, Error>> ClipboardHistoryFacade::get_entry_resource(
    std::string entry_id) {
    auto span = TD_INFO_SPAN(kTarget, "get_entry_resource", {"entry_id", entry_id});
    auto in_span = span.enter();
    auto resolve = resolve_payload(std::move(entry_id), false);
    auto resolved = co_await std::move(resolve);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    EntryResource out;
    out.size_bytes = resolved->preview.representation.size_bytes();
    // Unlike `get_entry_detail`, a stored blob is not read here: the caller gets its id. Just one
    // of `blob_id` and `inline_data` is filled, and the MIME type comes from the payload, not the
    // representation.
    std::visit(
        [&](auto& p) {
            out.mime_type = std::move(p.mime_type);
            // The branch is chosen at compile time because the two payload types have different
            // members.
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, td_core::clipboard::ResolvedStoredBlob>) {
                out.blob_id = std::move(p.blob_id);
            } else {
                out.inline_data = td_core::share_bytes(std::move(p.bytes));
            }
        },
        resolved->payload);
    co_return out;
}

boost::asio::awaitable<std::expected<ClipboardStats, ListEntryProjectionsError>> ClipboardHistoryFacade::get_stats() {
    auto span = TD_INFO_SPAN(kTarget, "get_stats");
    auto in_span = span.enter();
    // Goes through `stats_list`, a member separate from the `list` used for listing; its totals
    // carry both the item count and the size.
    auto op = s_.stats_list->totals(kStatsPageSize);
    auto totals = co_await std::move(op);
    if (!totals) co_return std::unexpected(std::move(totals.error()));
    co_return ClipboardStats{totals->items, totals->size_bytes};
}

boost::asio::awaitable<std::expected<void, ToggleFavoriteError>> ClipboardHistoryFacade::toggle_favorite(
    std::string entry_id, bool is_favorited) {
    auto span = TD_INFO_SPAN(kTarget, "toggle_favorite", {"entry_id", entry_id});
    auto in_span = span.enter();
    // Built for this call and kept in the coroutine's frame, so it outlives the operation it
    // starts.
    usecases::clipboard_history::toggle_favorite::ToggleFavoriteUseCase uc(s_.entries);
    auto op = uc.execute(std::move(entry_id), is_favorited);
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, DeleteEntryError>> ClipboardHistoryFacade::delete_entry(std::string entry_id) {
    auto span = TD_INFO_SPAN(kTarget, "delete_entry", {"entry_id", entry_id});
    auto in_span = span.enter();
    // The id is not moved: it stays in this frame until the deletion is done.
    auto op = s_.delete_entry->execute(entry_id);
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<ClearHistoryResult, ClearHistoryError>> ClipboardHistoryFacade::clear_history() {
    auto span = TD_INFO_SPAN(kTarget, "clear_history");
    auto in_span = span.enter();
    auto op = s_.clear->execute();
    co_return co_await std::move(op);
}

}  // namespace td_application::facade::clipboard_history

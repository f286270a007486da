#pragma once
// Whole-page and many-entry work on the clipboard history: a page of the history list with what
// its rows need, and the deletion of many entries, each in a fixed number of statements instead
// of a handful per entry. Every lookup gives what the single-row port operation would give for
// that entry, failures included.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "td_core/ports/clipboard_history.hpp"
#include "td_core/records/file_transfer.hpp"

namespace td_core::ports {

// What a single-row lookup gives: the row, none, or the failure.
template <class T>
using Lookup = std::expected<std::optional<T>, tdlib::error::Error>;

struct HistoryPageItem {
    clipboard::ClipboardEntry entry;
    Lookup<clipboard::ClipboardSelection> selection;
    // The selection's preview representation within the entry's event; none without a selection.
    Lookup<clipboard::SnapshotRepresentation> preview;
    Lookup<clipboard::RepresentationThumbnail> thumbnail;  // of the preview representation
    Lookup<EntryTransferStatus> transfer;
};

struct HistoryEntryKey {
    EntryId entry_id;
    EventId event_id;
    friend bool operator==(const HistoryEntryKey&, const HistoryEntryKey&) = default;
};

// An entry about to be deleted, with its event's representations in insertion order.
struct HistoryDeleteTarget {
    HistoryEntryKey key;
    std::expected<std::vector<clipboard::SnapshotRepresentation>, tdlib::error::Error> representations;
};

// How many of the newest entries a page would list (those with a selection and its preview
// representation) and the sum of their preview representations' sizes.
struct HistoryTotals {
    std::int64_t items = 0;
    std::int64_t size_bytes = 0;
    friend bool operator==(const HistoryTotals&, const HistoryTotals&) = default;
};

// An entry's preview representation as stored, for a caller that must open it to count it.
struct HistoryPreview {
    EventId event_id;
    RepresentationId representation_id;
    std::int64_t size_bytes = 0;
    std::optional<std::vector<std::uint8_t>> inline_data;  // as stored (sealed)
};

class ClipboardHistoryBatchPort {
public:
    virtual ~ClipboardHistoryBatchPort() = default;
    // The page of list_entries (newest active time first), in one storage round.
    virtual Task<std::vector<HistoryPageItem>> read_page(std::uint64_t limit, std::uint64_t offset) = 0;
    // The totals over the first `limit` entries of that order, counted in storage: nothing of the
    // rows is read or opened.
    virtual Task<HistoryTotals> page_totals(std::uint64_t limit) = 0;
    // The entries page_totals counts, each with its preview representation as stored, in one
    // storage round.
    virtual Task<std::vector<HistoryPreview>> read_previews(std::uint64_t limit) = 0;
    // Those of `entry_ids` that exist, in the order given.
    virtual Task<std::vector<HistoryDeleteTarget>> get_delete_targets(const std::vector<EntryId>& entry_ids) = 0;
    // The selections, entries, representations and events of all `entries` in one transaction:
    // every one of them goes, or none. The entries whose rows this call removed (one deleted
    // meanwhile by someone else is not among them).
    virtual Task<std::vector<EntryId>> delete_entries(const std::vector<HistoryEntryKey>& entries) = 0;
};

}  // namespace td_core::ports

#pragma once
// Whole-page and many-entry work on the clipboard history: a page of the history list with what
// its rows need, and the deletion of many entries, each in a fixed number of statements instead
// of a handful per entry. Every lookup gives what the single-row port operation would give for
// that entry, failures included.

#include <cstddef>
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

class ClipboardHistoryBatchPort {
public:
    virtual ~ClipboardHistoryBatchPort() = default;
    // The page of list_entries (newest active time first), in one storage round.
    virtual Task<std::vector<HistoryPageItem>> read_page(std::uint64_t limit, std::uint64_t offset) = 0;
    // Those of `entry_ids` that exist, in the order given.
    virtual Task<std::vector<HistoryDeleteTarget>> get_delete_targets(const std::vector<EntryId>& entry_ids) = 0;
    // The selections, entries, representations and events of all `entries` in one transaction:
    // every one of them goes, or none.
    virtual Task<void> delete_entries(const std::vector<HistoryEntryKey>& entries) = 0;
};

}  // namespace td_core::ports

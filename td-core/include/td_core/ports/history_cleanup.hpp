#pragma once
// What deleting history entries needs of the search index and of the peer blob store. Bound to
// do-nothing adapters until those subsystems exist.

#include "td_core/ids.hpp"
#include "td_core/ports/clipboard_history.hpp"

namespace td_core::ports {

class SearchIndexPort {
public:
    virtual ~SearchIndexPort() = default;
    // Drops the entry's document and postings.
    virtual Task<void> remove_entry(const EntryId& entry_id) = 0;
};

class BlobTransferPort {
public:
    virtual ~BlobTransferPort() = default;
    // Releases the entry's tag so the blob store's collection may reclaim its blobs.
    virtual Task<void> remove_entry_tag(const EntryId& entry_id) = 0;
};

// Adapters for a daemon without those subsystems: every call succeeds and changes nothing.
class NoSearchIndex final : public SearchIndexPort {
public:
    Task<void> remove_entry(const EntryId&) override { co_return std::expected<void, tdlib::error::Error>{}; }
};

class NoBlobTransfer final : public BlobTransferPort {
public:
    Task<void> remove_entry_tag(const EntryId&) override { co_return std::expected<void, tdlib::error::Error>{}; }
};

}  // namespace td_core::ports

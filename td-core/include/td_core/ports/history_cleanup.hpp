#pragma once
// What deleting history entries needs of the peer blob store (bound to a do-nothing adapter until
// that subsystem exists) and of the staged-payload storage. The search index's port is
// td_core/search/search_index_port.hpp.

#include "td_core/ids.hpp"
#include "td_core/ports/clipboard_history.hpp"

namespace td_core::ports {

class BlobTransferPort {
public:
    virtual ~BlobTransferPort() = default;
    // Releases the entry's tag so the blob store's collection may reclaim its blobs.
    virtual Task<void> remove_entry_tag(const EntryId& entry_id) = 0;
};

// The plaintext copies of a staged representation kept until its blob is stored: the in-memory
// cache entry and the spool file. Dropping them is what lets a deleted entry really be gone.
class StagedPayloadPort {
public:
    virtual ~StagedPayloadPort() = default;
    // Absent copies are no error.
    virtual Task<void> discard(const RepresentationId& representation_id) = 0;
};

// The adapter for a daemon without the peer blob store: every call succeeds and changes nothing.
class NoBlobTransfer final : public BlobTransferPort {
public:
    Task<void> remove_entry_tag(const EntryId&) override { co_return std::expected<void, tdlib::error::Error>{}; }
};

}  // namespace td_core::ports

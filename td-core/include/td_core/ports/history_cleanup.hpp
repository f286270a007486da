#pragma once
// What deleting history entries needs of the staged-payload storage. The peer blob store's port
// (whose `untag` releases an entry's blobs) is td_core/ports/blob_transfer.hpp, the search
// index's td_core/search/search_index_port.hpp.

#include "td_core/ids.hpp"
#include "td_core/ports/blob_transfer.hpp"
#include "td_core/ports/clipboard_history.hpp"

namespace td_core::ports {

// The plaintext copies of a staged representation kept until its blob is stored: the in-memory
// cache entry and the spool file. Dropping them is what lets a deleted entry really be gone.
class StagedPayloadPort {
public:
    virtual ~StagedPayloadPort() = default;
    // Absent copies are no error.
    virtual Task<void> discard(const RepresentationId& representation_id) = 0;
};

}  // namespace td_core::ports

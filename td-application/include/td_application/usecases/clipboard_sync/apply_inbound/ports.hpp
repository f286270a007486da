#pragma once
// Applying an entry a paired device pushed to this one: the way in for the inbound sync worker,
// and the step that turns the entry's blob references back into local content.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "td_application/usecases/clipboard_sync/payload_codec.hpp"
#include "td_core/clipboard/representation.hpp"
#include "td_core/ports/clipboard_sync.hpp"
#include "tdlib/error/error.hpp"

namespace td_application::usecases::clipboard_sync::apply_inbound {

struct ApplyInboundRequest {
    std::string from_device;
    // The sender's snapshot hash, as the text of a content hash.
    std::string content_hash;
    td_core::ports::SharedBytes plaintext;  // a V3 envelope
};

struct Applied {
    std::string entry_id;
    // What was stored and written to the clipboard (shares its bytes), for the search index.
    td_core::clipboard::ClipboardSnapshot snapshot;
};
struct Dropped {
    std::string reason;
};
using ApplyInboundOutcome = std::variant<Applied, Dropped>;

class ApplyInboundPort {
public:
    virtual ~ApplyInboundPort() = default;
    // Failures come back as their display text.
    virtual boost::asio::awaitable<std::expected<ApplyInboundOutcome, std::string>> execute(ApplyInboundRequest request) = 0;
};

class BlobMaterializerPort {
public:
    virtual ~BlobMaterializerPort() = default;
    // The snapshot with every referenced blob put back: representation bytes inline, files in
    // the local file cache named by the file lists.
    virtual boost::asio::awaitable<std::expected<td_core::clipboard::ClipboardSnapshot, tdlib::error::Error>> materialize(
        std::string from_device, std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot,
        std::vector<payload_codec::BlobRef> refs) = 0;
    // Gives up what `materialize` kept for an entry that is not stored after all, so the blob
    // store's collection reclaims it. Failures are logged, not returned: the caller is failing already.
    virtual boost::asio::awaitable<void> release(std::string entry_id) = 0;
};

// A walk over the blob references of one payload.
struct BlobRefCursor {
    std::span<const payload_codec::BlobRef> refs;
    std::size_t next = 0;
};

// A copy of the next file name a reference carries; references without one are skipped.
std::optional<std::string> next_blob_ref_filename(BlobRefCursor& cursor);

}  // namespace td_application::usecases::clipboard_sync::apply_inbound

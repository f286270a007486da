#pragma once
// Sends each freshly captured entry to the paired devices: the files it names and its oversized
// images as blobs, the rest inline in one encrypted message.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "td_application/facade/blob_transfer/facade.hpp"
#include "td_application/facade/clipboard_sync/facade.hpp"
#include "td_application/sync_planner/planner.hpp"
#include "td_core/clipboard/watcher_ports.hpp"

namespace td_application::facade::clipboard_outbound {

// Images above this many bytes travel as blobs; anything else stays in the message.
inline constexpr std::size_t kInlineImageLimit = 1'048'576;

class ClipboardOutboundFacade final : public td_core::clipboard::OutboundDispatchPort {
public:
    ClipboardOutboundFacade(std::shared_ptr<td_core::SettingsPort> settings,
                            std::shared_ptr<clipboard_sync::ClipboardSyncFacade> sync,
                            std::shared_ptr<blob_transfer::BlobTransferFacade> blobs);

    // A failure before any device was reached, or of the dispatch itself, is the error; a
    // device's own failure is only counted.
    boost::asio::awaitable<std::expected<td_core::clipboard::OutboundDispatchOutcome, tdlib::error::Error>> dispatch_capture(
        std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot,
        td_core::clipboard::ClipboardChangeOrigin origin) override;

private:
    sync_planner::planner::OutboundSyncPlanner planner_;
    std::shared_ptr<clipboard_sync::ClipboardSyncFacade> sync_;
    std::shared_ptr<blob_transfer::BlobTransferFacade> blobs_;
};

// An image by its MIME type or, without one, by its format: "image", or an image type's name as
// a raw clipboard target ("image/png"). Such a representation over kInlineImageLimit goes as a blob.
bool travels_as_image(const td_core::clipboard::ClipboardRepresentation& rep);

// The local paths named by the snapshot's file lists (MIME "text/uri-list" or "file/uri-list",
// format "files" or "public.file-url", ASCII case ignored): UTF-8 lines, trimmed, comments and
// blanks skipped, file URLs only; sorted and without repeats.
std::vector<std::filesystem::path> extract_file_paths(const td_core::clipboard::ClipboardSnapshot& snapshot);

}  // namespace td_application::facade::clipboard_outbound

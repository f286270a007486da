#pragma once
// How a snapshot becomes a history entry (the watcher's and the inbound sync's way in), and how
// the inbound sync writes the system clipboard.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "td_core/clipboard/representation.hpp"
#include "td_core/clipboard/snapshot_representation.hpp"
#include "td_core/clipboard/system_clipboard_port.hpp"
#include "td_core/ids.hpp"
#include "tdlib/error/error.hpp"

namespace td_core::clipboard {

// The watcher's way in: errors as their display text, the new entry's id as text, or nothing
// when the snapshot was skipped.
class ClipboardCapturePort {
public:
    virtual ~ClipboardCapturePort() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> capture(
        ClipboardSnapshot snapshot, ClipboardChangeOrigin origin, std::optional<std::string> preset_entry_id) = 0;
};

// The inbound sync's way in: origin RemotePush with the entry id it chose.
class InboundCapturePort {
public:
    virtual ~InboundCapturePort() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<EntryId>, tdlib::error::Error>> capture(
        EntryId preset_entry_id, ClipboardSnapshot snapshot) = 0;
};

// What a write of the daemon's own left on the clipboard when it returned.
struct ClipboardWriteDone {
    // False when a later change has replaced it already (a copy made just after it): the written
    // entry is then no longer the newest.
    bool still_held = true;
    // What the write replaced, when another program held the clipboard: as it was read just before.
    std::shared_ptr<const ClipboardSnapshot> replaced;
};

// Writes an entry received from a peer to the system clipboard, announced as RemotePush.
class ClipboardWritePort {
public:
    virtual ~ClipboardWritePort() = default;
    virtual boost::asio::awaitable<std::expected<ClipboardWriteDone, SystemClipboardError>> write(ClipboardSnapshot snapshot) = 0;
};

}  // namespace td_core::clipboard

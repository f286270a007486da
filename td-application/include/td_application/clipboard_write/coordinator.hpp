#pragma once
// The one way the daemon writes the system clipboard: each write is announced to the change
// origin tracker before it takes the clipboard and tells it when it took it, so the watcher knows
// the change that write caused, and only that one, as the daemon's own.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>

#include "td_core/clipboard/capture_ports.hpp"
#include "td_core/clipboard/storage_ports.hpp"

namespace td_application::clipboard_write {

class ClipboardWriteCoordinator final : public td_core::clipboard::ClipboardWritePort {
public:
    // `settle_limit`: how long a write waits for the watcher to report its change (and so every
    // change before it) before it returns.
    ClipboardWriteCoordinator(std::shared_ptr<td_core::clipboard::SystemClipboardPort> system_clipboard,
                              std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> change_origin,
                              std::chrono::milliseconds settle_limit = std::chrono::milliseconds(1000));

    // `held` runs once the clipboard holds the write: where the watcher claims its change, after
    // every change made before it; at once when the clipboard held this content already. Never
    // when the write failed or a later copy replaced it first.
    boost::asio::awaitable<std::expected<td_core::clipboard::ClipboardWriteDone, td_core::clipboard::SystemClipboardError>> write(
        td_core::clipboard::ClipboardSnapshot snapshot, td_core::clipboard::ClipboardWriteIntent intent,
        td_core::clipboard::OwnWriteHeld held = {});

    // ClipboardWritePort: intent RemotePush.
    boost::asio::awaitable<std::expected<td_core::clipboard::ClipboardWriteDone, td_core::clipboard::SystemClipboardError>> write(
        td_core::clipboard::ClipboardSnapshot snapshot) override;

private:
    std::shared_ptr<td_core::clipboard::SystemClipboardPort> system_clipboard_;
    std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> change_origin_;
    std::chrono::milliseconds settle_limit_;
};

}  // namespace td_application::clipboard_write

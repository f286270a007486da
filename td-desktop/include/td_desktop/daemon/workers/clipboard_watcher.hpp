#pragma once
// The start of every local copy: owns the platform clipboard watcher, and for each change decides
// whether it is the user's (captured, announced, indexed, sent to peers) or an echo of the
// daemon's own write (ignored).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "td_core/clipboard/capture_ports.hpp"
#include "td_core/clipboard/latest_local_copy.hpp"
#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/clipboard/system_clipboard_port.hpp"
#include "td_core/clipboard/watcher_ports.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "td_core/space_switch_pause.hpp"
#include "td_desktop/daemon/worker.hpp"
#include "td_webserver/api/events.hpp"
#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/mpsc.hpp"

namespace td_desktop::daemon::workers {
class LiveIndexQueue;
}

namespace td_desktop::daemon::workers::clipboard_watcher {

inline constexpr std::size_t kChangeChannelCapacity = 64;

using td_webserver::api::DaemonEventSender;
using td_webserver::api::DaemonWsEvent;

struct ClipboardWatcherPorts {
    DaemonEventSender events;
    std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> change_origin;
    // The capture gate: true while captures are allowed (bound to the daemon's CaptureGate).
    std::function<bool()> capture_gate;
    // Captures wait for a space switch to end (none: never paused).
    std::shared_ptr<td_core::SpaceSwitchPause> switch_pause;
    std::shared_ptr<td_core::clipboard::ClipboardCapturePort> capture;
    std::shared_ptr<td_core::clipboard::LiveIndexPort> live_index;
    std::shared_ptr<td_core::clipboard::OutboundDispatchPort> outbound;
    std::shared_ptr<tdlib::async::ClockPort> clock;
    // Where the user's latest copy is noted for ordering entries from paired devices (none: not noted).
    std::shared_ptr<td_core::clipboard::LatestLocalCopy> local_copy;
    // Makes that copy's entry the newest again when a program puts it back over a restore.
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
};

// The platform side: a blocking loop that reads a snapshot per clipboard change and sends it, and
// the way to tell that loop to end.
struct PlatformWatcher {
    std::function<void()> run_loop;
    std::function<void()> stop;
};
using PlatformWatcherFactory = std::function<PlatformWatcher(
    std::shared_ptr<td_core::clipboard::SystemClipboardPort>, tdlib::async::mpsc::Sender<td_core::clipboard::ClipboardSnapshot>)>;

class ClipboardWatcherWorker final : public DaemonWorker {
public:
    ClipboardWatcherWorker(std::shared_ptr<td_core::clipboard::SystemClipboardPort> system_clipboard,
                           std::shared_ptr<ClipboardWatcherPorts> ports, PlatformWatcherFactory platform_watcher);

    std::string name() const override { return "clipboard-watcher"; }
    // Runs until `token` is cancelled or the platform side ends.
    boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken token) override;
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override {
        co_return std::expected<void, WorkerError>{};
    }

    // The handling of one change; every failure is logged and absorbed. It returns once the entry
    // is stored and announced: its indexing and sending go on without it.
    boost::asio::awaitable<void> on_clipboard_changed(td_core::clipboard::ClipboardSnapshot snapshot);

private:
    boost::asio::awaitable<void> put_back_over_restore(const std::string& key);
    std::shared_ptr<td_core::clipboard::SystemClipboardPort> system_clipboard_;
    std::shared_ptr<ClipboardWatcherPorts> ports_;
    PlatformWatcherFactory platform_watcher_;
    std::shared_ptr<LiveIndexQueue> index_queue_;
};

}  // namespace td_desktop::daemon::workers::clipboard_watcher

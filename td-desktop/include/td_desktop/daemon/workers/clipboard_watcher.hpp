#pragma once
// The start of every local copy: owns the platform clipboard watcher, and for each change decides
// whether it is the user's (captured, announced, indexed, sent to peers) or an echo of the
// daemon's own write (ignored).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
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
#include "tdlib/async/task.hpp"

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
    // Whether the encryption session is unlocked (none: always): a copy stored while it is locked
    // is sent once it is unlocked.
    std::function<bool()> session_ready;
};

// Bounds on the copies stored while the session is locked that wait in memory to be sent.
inline constexpr std::size_t kUnsentEntries = 32;
inline constexpr std::uint64_t kUnsentBytes = 64ull << 20;

// The platform side: a blocking loop that reads a snapshot per clipboard change and sends it, the
// way to tell that loop to end, to tell it a change it sent was not taken (its content is not what
// the clipboard held), and to have it read the clipboard again (none: nothing to tell).
struct PlatformWatcher {
    std::function<void()> run_loop;
    std::function<void()> stop;
    std::function<void(const td_core::clipboard::ClipboardSnapshot&)> not_taken;
    std::function<void()> read_again;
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

    // Copies stored while the session was locked, waiting to be sent.
    struct Unsent {
        std::mutex mu;
        std::size_t entries = 0;
        std::uint64_t bytes = 0;
    };

private:
    boost::asio::awaitable<void> put_back_over_write(const td_core::clipboard::ClipboardContent& content);
    // A change that was not taken: forgotten as the clipboard's content, and read again once a
    // space switch holding captures back has ended.
    void not_taken(const td_core::clipboard::ClipboardSnapshot& snapshot, bool held_back, const tdlib::async::Executor& ex);

    std::shared_ptr<td_core::clipboard::SystemClipboardPort> system_clipboard_;
    std::shared_ptr<ClipboardWatcherPorts> ports_;
    PlatformWatcherFactory platform_watcher_;
    std::shared_ptr<LiveIndexQueue> index_queue_;
    // Set by `start` from the platform side.
    std::function<void(const td_core::clipboard::ClipboardSnapshot&)> forget_;
    std::function<void()> read_again_;
    tdlib::async::CancellationToken token_;
    std::shared_ptr<std::atomic<bool>> read_again_due_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Unsent> unsent_ = std::make_shared<Unsent>();
};

}  // namespace td_desktop::daemon::workers::clipboard_watcher

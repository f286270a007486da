#pragma once
// Turns changes of the CLIPBOARD selection into snapshots for the daemon: on every owner change
// read a snapshot, drop repeats of the last meaningful content and a file copy announced again
// too soon after it, and offer the rest to the worker without ever blocking. Each snapshot
// carries the owner the change named; a change of the daemon's own window is always offered. What
// the clipboard held is the content last offered, until the worker says it could not take it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "td_core/clipboard/system_clipboard_port.hpp"
#include "tdlib/async/mpsc.hpp"
#include "tdlib/fs/unique_fd.hpp"
#include "tdlib/log/burst.hpp"

namespace td_platform::clipboard {

using td_core::clipboard::ClipboardSnapshot;
using td_core::clipboard::SystemClipboardPort;

// The sending end of the worker's bounded snapshot channel (64 slots).
using SnapshotSender = tdlib::async::mpsc::Sender<ClipboardSnapshot>;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// The daemon's wall clock, in milliseconds since the epoch: what a copy is dated by.
using WallClock = std::function<std::int64_t()>;
std::int64_t wall_now_ms();

class ClipboardChangeHandler {
public:
    static constexpr std::chrono::milliseconds kFileBurstWindow{500};

    ClipboardChangeHandler(std::shared_ptr<SystemClipboardPort> clipboard, SnapshotSender notifier,
                           MonotonicClock clock = [] { return std::chrono::steady_clock::now(); },
                           WallClock wall = wall_now_ms);

    // Reads what the clipboard holds as watching starts, without offering it: it is what the
    // clipboard held before the first change seen (after a restart, the content the daemon knew
    // last), so a change that comes with it again (a clipboard manager taking it again) repeats
    // it, as any change that repeats what the clipboard held does. `told_meanwhile` names the
    // owners of the changes told while the read went on. The program the read was answered by
    // taking the clipboard again, or the clipboard emptied, leave the read what the clipboard
    // held before them. Another program's change does not: the read may
    // have got that program's content (a copy made while the old owner was slow to answer), so
    // nothing is held and that change, read as any other, is what counts.
    void hold_current(const std::function<std::vector<std::uint32_t>()>& told_meanwhile = [] {
        return std::vector<std::uint32_t>{};
    });

    // One selection change, taken by `owner_window` at the server time `since`: read, filter, offer.
    // The snapshot offered is dated by when the change was made: the server time `told_at` the
    // server made it at, on the daemon's clock as measured against the server's. That is when the
    // user copied, which a copy made on another device is ordered against, however late a busy
    // daemon saw the change or however long its read took. Without a server time or a measure of
    // the server's clock, by when it was seen here.
    void on_clipboard_change(std::uint32_t owner_window, std::uint32_t since,
                             std::optional<std::uint32_t> told_at = std::nullopt);

    // Measures the X server's clock against the daemon's: `ask` asks the server its time now (in
    // its milliseconds, which wrap at 2^32), nothing when it gives none. Asked a few times when
    // an answer is slow; the quickest answer counts, its time taken as halfway through.
    void measure_server_clock(const std::function<std::optional<std::uint32_t>()>& ask);
    // Whether the server's clock is to be measured (again): the daemon's clock may have been set
    // since.
    bool server_clock_due() const;
    static constexpr std::chrono::seconds kServerClockKept{60};

    // Whether `owner_window` is the window the daemon writes the clipboard with.
    bool is_own_window(std::uint32_t owner_window) const;

    // The worker could not take `snapshot` (captures closed or held back, a failed capture): its
    // content was never kept, so the clipboard holding it again is a copy. Any thread.
    void not_taken(const ClipboardSnapshot& snapshot);

    // Asks the watcher thread to read the clipboard once more, as the last change of another
    // program left it, and to offer it if it is not what the clipboard held. Any thread.
    void read_again();
    // The descriptor the watcher thread polls for such a request, and its handling there.
    int wake_fd() const noexcept { return wake_fd_.get(); }
    void on_wake();

    std::optional<std::string> last_dedupe_key() const {
        std::lock_guard lk(mu_);
        return last_dedupe_key_;
    }
    std::optional<std::chrono::steady_clock::time_point> last_file_event_at() const {
        std::lock_guard lk(mu_);
        if (!last_file_event_) return std::nullopt;
        return last_file_event_->at;
    }

private:
    // Whether `snapshot` holds only what the clipboard held last, kind by kind: the same content
    // under fewer, other or reordered targets, as a program taking it over offers it, that content
    // with the formats its owner listed but had not given yet, or its rich text given its plain text.
    bool repeats_held(const ClipboardSnapshot& snapshot) const;
    void hold(const ClipboardSnapshot& snapshot, std::string key);
    // A repeat that gave formats the held content had not: they are held from now on.
    void hold_completed(const ClipboardSnapshot& repeat);
    // When a change told at the server time `told_at` and seen at `seen_ms` was made.
    std::int64_t made_at(std::optional<std::uint32_t> told_at, std::int64_t seen_ms) const;

    // Guards what the clipboard held and the last file copy: the worker forgets from its own thread.
    mutable std::mutex mu_;
    std::optional<std::string> last_dedupe_key_;
    // That content kind by kind.
    td_core::clipboard::ContentByKind held_content_;
    // The kinds its owner listed but did not give when it was read.
    std::vector<std::string> held_unread_;
    // The last file copy sent: when, and its content. File managers announce one copy several
    // times; a list naming other files, or the same files beside other content, is another copy,
    // whenever it comes.
    struct FileEvent {
        std::chrono::steady_clock::time_point at;
        td_core::clipboard::ClipboardContent content;
    };
    std::optional<FileEvent> last_file_event_;
    // The last change told (watcher thread only): the owner and server time a read again uses.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> last_change_;
    // The server's clock against the daemon's (watcher thread only): the server time `server_ms`
    // was the daemon's `wall_ms`, within half of `spread_ms`; measured at `measured`.
    struct ServerClock {
        std::uint32_t server_ms = 0;
        std::int64_t wall_ms = 0;
        std::int64_t spread_ms = 0;
        std::chrono::steady_clock::time_point measured;
    };
    std::optional<ServerClock> server_clock_;
    tdlib::fs::UniqueFd wake_fd_;
    std::shared_ptr<SystemClipboardPort> clipboard_;
    SnapshotSender notifier_;
    MonotonicClock clock_;
    WallClock wall_;
    tdlib::log::BurstWarning read_failures_;
};

// The watcher's stop channel: the handle sends the stop request when asked or when destroyed.
class WatcherStopHandle;
class WatcherStopReceiver;
std::pair<WatcherStopHandle, WatcherStopReceiver> make_watcher_stop();

class WatcherStopHandle {
public:
    WatcherStopHandle(WatcherStopHandle&&) noexcept;
    WatcherStopHandle& operator=(WatcherStopHandle&&) noexcept;
    ~WatcherStopHandle();
    void stop();

private:
    friend std::pair<WatcherStopHandle, WatcherStopReceiver> make_watcher_stop();
    explicit WatcherStopHandle(std::shared_ptr<int> fd) : fd_(std::move(fd)) {}
    std::shared_ptr<int> fd_;
};

class WatcherStopReceiver {
public:
    int fd() const noexcept { return *fd_; }

private:
    friend std::pair<WatcherStopHandle, WatcherStopReceiver> make_watcher_stop();
    explicit WatcherStopReceiver(std::shared_ptr<int> fd) : fd_(std::move(fd)) {}
    std::shared_ptr<int> fd_;
};

struct WatcherOptions {
    const char* display = nullptr;  // nullptr: $DISPLAY
};

// The watcher thread's body: opens its own X connection with XFixes selection notifications and
// handles changes until the stop request arrives. Fails when the display, XFixes or the
// connection fails.
std::expected<void, std::string> run_clipboard_watcher(ClipboardChangeHandler& handler, WatcherStopReceiver stop,
                                                       WatcherOptions options = {});

}  // namespace td_platform::clipboard

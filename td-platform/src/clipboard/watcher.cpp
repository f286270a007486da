#include "td_platform/clipboard/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "td_core/clipboard/link_list.hpp"
#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/log/log.hpp"

namespace td_platform::clipboard {

namespace {
constexpr const char* kWatcher = "td_platform::clipboard::watcher";

// File managers announce one copy of files several times; a list that names no local file (links
// and the like, kept as copied) is no such event.
bool is_file_event(const td_core::clipboard::ClipboardRepresentation& rep) {
    if (!rep.is_file_list()) return false;
    const auto& b = rep.bytes();
    return !td_core::clipboard::is_verbatim_uri_list(rep.format_id(), {reinterpret_cast<const char*>(b.data()), b.size()});
}
}  // namespace

bool ClipboardChangeHandler::repeats_held(const ClipboardSnapshot& snapshot) const {
    return td_core::clipboard::holds_same_content(held_content_, td_core::clipboard::content_by_kind(snapshot.representations),
                                                  held_unread_);
}

void ClipboardChangeHandler::hold(const ClipboardSnapshot& snapshot, std::string key) {
    last_dedupe_key_ = std::move(key);
    held_content_ = td_core::clipboard::content_by_kind(snapshot.representations);
    td_core::clipboard::add_content(held_content_, snapshot.written_content);
    held_unread_.clear();
    for (const auto& format : snapshot.unread_formats) held_unread_.push_back(td_core::clipboard::content_kind_of_format(format));
}

void ClipboardChangeHandler::hold_completed(const ClipboardSnapshot& repeat) {
    const auto completed = td_core::clipboard::content_by_kind(repeat.representations);
    td_core::clipboard::add_content(held_content_, completed);
    for (const auto& piece : completed) std::erase(held_unread_, piece.kind);
}

std::int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ClipboardChangeHandler::ClipboardChangeHandler(std::shared_ptr<SystemClipboardPort> clipboard,
                                               SnapshotSender notifier, MonotonicClock clock, WallClock wall)
    : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      clipboard_(std::move(clipboard)),
      notifier_(std::move(notifier)),
      clock_(std::move(clock)),
      wall_(std::move(wall)) {}

void ClipboardChangeHandler::hold_current(const std::function<std::vector<std::uint32_t>()>& told_meanwhile) {
    auto snapshot = clipboard_->read_snapshot();
    if (!snapshot) {
        TD_DEBUG(kWatcher, "Clipboard holds nothing readable as watching starts", {"error", snapshot.error().message});
        return;
    }
    const std::uint32_t read_from = snapshot->owner ? snapshot->owner->window : 0;
    for (const std::uint32_t owner : told_meanwhile()) {
        if (owner == 0 || owner == read_from) continue;
        TD_DEBUG(kWatcher, "Another program took the clipboard while it was read as watching started; that change is read instead",
                 {"owner_window", owner});
        return;
    }
    std::lock_guard lk(mu_);
    if (auto key = td_core::clipboard::representation_identity_key(snapshot->representations)) hold(*snapshot, *key);
}

void ClipboardChangeHandler::not_taken(const ClipboardSnapshot& snapshot) {
    const auto key = td_core::clipboard::representation_identity_key(snapshot.representations);
    if (!key) return;
    std::lock_guard lk(mu_);
    // Held since by later content: that one stands.
    if (last_dedupe_key_ != key || !repeats_held(snapshot)) return;
    last_dedupe_key_.reset();
    held_content_.clear();
    held_unread_.clear();
    if (last_file_event_ && holds_same_content(last_file_event_->content, snapshot.content())) last_file_event_.reset();
}

void ClipboardChangeHandler::read_again() {
    const std::uint64_t one = 1;
    (void)::write(wake_fd_.get(), &one, sizeof one);
}

void ClipboardChangeHandler::on_wake() {
    std::uint64_t count = 0;
    (void)::read(wake_fd_.get(), &count, sizeof count);
    // The daemon's own content came from the history; no change seen yet: nothing to take.
    if (!last_change_ || last_change_->first == 0 || is_own_window(last_change_->first)) return;
    TD_DEBUG(kWatcher, "Reading the clipboard again as its last change left it", {"owner_window", last_change_->first});
    on_clipboard_change(last_change_->first, last_change_->second);
}

std::int64_t ClipboardChangeHandler::made_at(std::optional<std::uint32_t> told_at, std::int64_t seen_ms) const {
    if (!told_at || !server_clock_) return seen_ms;
    // Server milliseconds from the measure, either way and across the wrap of the server's clock.
    const auto from_measure = static_cast<std::int32_t>(*told_at - server_clock_->server_ms);
    // Never after it was seen: the measure is good to half its spread.
    return std::min(server_clock_->wall_ms + from_measure, seen_ms);
}

void ClipboardChangeHandler::measure_server_clock(const std::function<std::optional<std::uint32_t>()>& ask) {
    // An answer this quick places the server's time well enough; a slower one (a busy desktop)
    // is asked again, and the quickest kept.
    constexpr std::int64_t kQuickMs = 20;
    constexpr int kAsked = 3;
    std::optional<ServerClock> best;
    for (int i = 0; i < kAsked && (!best || best->spread_ms > kQuickMs); ++i) {
        const std::int64_t asked = wall_();
        const auto server = ask();
        const std::int64_t answered = wall_();
        if (!server) break;
        const std::int64_t spread = std::max<std::int64_t>(answered - asked, 0);
        if (!best || spread < best->spread_ms) best = ServerClock{*server, asked + spread / 2, spread, clock_()};
    }
    if (!best) {
        TD_DEBUG(kWatcher, "The X server gave no time; changes are dated by when they are seen");
        return;
    }
    server_clock_ = best;
    TD_DEBUG(kWatcher, "Measured the X server's clock", {"spread_ms", best->spread_ms});
}

bool ClipboardChangeHandler::server_clock_due() const {
    return !server_clock_ || clock_() - server_clock_->measured >= kServerClockKept;
}

void ClipboardChangeHandler::on_clipboard_change(std::uint32_t owner_window, std::uint32_t since,
                                                 std::optional<std::uint32_t> told_at) {
    last_change_.emplace(owner_window, since);
    // Dated before it is read: a read that waits on a slow owner or a large transfer must not make
    // the copy later, nor a busy daemon that got to the change late.
    const std::int64_t made_ms = made_at(told_at, wall_());
    auto snapshot = clipboard_->read_change(owner_window);
    if (!snapshot) {
        // An owner that exits leaves every change it made unreadable at once: one line per run.
        if (auto passed_over = read_failures_.admit(clock_())) {
            TD_WARN(kWatcher, "Failed to read clipboard snapshot", {"error_kind", "platform_clipboard_read_failed"},
                    {"retryable", true}, {"error", snapshot.error().message}, {"passed_over", *passed_over});
        }
        return;
    }
    const bool daemon = owner_window != 0 && owner_window == clipboard_->writer_window();
    if (!daemon && snapshot->representations.empty()) {
        // Nothing to take: gone before it was read (a newer change, read as itself, replaced it),
        // or nothing its owner offered is kept.
        TD_DEBUG(kWatcher, "Clipboard change gave nothing to take", {"owner_window", owner_window});
        return;
    }
    snapshot->ts_ms = made_ms;
    snapshot->owner = td_core::clipboard::ClipboardOwner{.window = owner_window, .since = since, .daemon = daemon, .made_at = told_at.value_or(0)};
    const auto key = td_core::clipboard::representation_identity_key(snapshot->representations);
    // Held across the offer and the hold: the worker's word that it could not take this change
    // comes only after the hold.
    std::lock_guard lk(mu_);
    if (daemon) {
        // A write of the daemon's own is no copy to time a burst from. Offered whatever it holds,
        // so that the write's record is claimed by its own change; what it wrote is what the
        // clipboard holds now, so a program that takes it over with the same content (a
        // clipboard manager) repeats it and is no copy.
        last_file_event_.reset();
        const ClipboardSnapshot held = *snapshot;  // shares the bytes
        if (auto sent = notifier_.try_send(std::move(*snapshot)); !sent) {
            TD_WARN(kWatcher, "Failed to notify clipboard change", {"error_kind", "notify_channel_send_failed"},
                    {"retryable", true}, {"error", sent.error().is_full() ? "channel full" : "channel closed"});
            return;
        }
        if (key) hold(held, *key);
        return;
    }
    if (key && repeats_held(*snapshot)) {
        TD_DEBUG(kWatcher, "Skipping duplicated meaningful clipboard snapshot",
                 {"dedupe_key", td_core::clipboard::identity_key_log_tag(*key)});
        hold_completed(*snapshot);
        return;
    }
    bool file_event = false;
    for (const auto& rep : snapshot->representations) {
        if (!rep.is_file_list()) continue;
        file_event = is_file_event(rep);
        if (!file_event) break;
        // The same files again within the window: the same copy announced once more, though
        // another change came between (a repeat of the last one is dropped above).
        const auto now = clock_();
        if (last_file_event_ && now - last_file_event_->at < kFileBurstWindow &&
            holds_same_content(last_file_event_->content, snapshot->content())) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_file_event_->at);
            TD_DEBUG(kWatcher, "Suppressing rapid consecutive file clipboard event",
                     {"elapsed_ms", static_cast<std::int64_t>(elapsed.count())});
            return;
        }
        break;
    }
    const ClipboardSnapshot held = *snapshot;  // shares the bytes
    if (auto sent = notifier_.try_send(std::move(*snapshot)); !sent) {
        TD_WARN(kWatcher, "Failed to notify clipboard change", {"error_kind", "notify_channel_send_failed"},
                {"retryable", true}, {"error", sent.error().is_full() ? "channel full" : "channel closed"});
        return;
    }
    if (key) {
        if (file_event) last_file_event_ = FileEvent{clock_(), held.content()};
        hold(held, *key);
    }
}

bool ClipboardChangeHandler::is_own_window(std::uint32_t owner_window) const {
    return owner_window != 0 && owner_window == clipboard_->writer_window();
}

std::pair<WatcherStopHandle, WatcherStopReceiver> make_watcher_stop() {
    auto fd = std::shared_ptr<int>(new int(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), [](int* p) {
        if (*p >= 0) ::close(*p);
        delete p;
    });
    return {WatcherStopHandle(fd), WatcherStopReceiver(fd)};
}

WatcherStopHandle::WatcherStopHandle(WatcherStopHandle&&) noexcept = default;
WatcherStopHandle& WatcherStopHandle::operator=(WatcherStopHandle&& o) noexcept {
    if (this != &o) {
        stop();
        fd_ = std::move(o.fd_);
    }
    return *this;
}
WatcherStopHandle::~WatcherStopHandle() { stop(); }

void WatcherStopHandle::stop() {
    if (!fd_) return;
    const std::uint64_t one = 1;
    (void)::write(*fd_, &one, sizeof one);
    fd_.reset();
}

namespace {

struct Connection {
    xcb_connection_t* c = nullptr;
    ~Connection() {
        if (c != nullptr) xcb_disconnect(c);
    }
};

struct FreeEvent {
    void operator()(xcb_generic_event_t* ev) const { std::free(ev); }
};
using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

// What a selection notification names: the owner, the time it took the selection at and the
// server's time of the change.
struct Notified {
    std::uint32_t owner = 0;
    std::uint32_t since = 0;
    std::uint32_t at = 0;
};

// Nothing for any other event.
std::optional<Notified> notified_change(const xcb_generic_event_t* ev, std::uint8_t notify_type) {
    if ((ev->response_type & 0x7f) != notify_type) return std::nullopt;
    const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
    return Notified{n->owner, n->selection_timestamp, n->timestamp};
}

}  // namespace

std::expected<void, std::string> run_clipboard_watcher(ClipboardChangeHandler& handler, WatcherStopReceiver stop,
                                                       WatcherOptions options) {
    Connection conn;
    int screen_no = 0;
    conn.c = xcb_connect(options.display, &screen_no);
    if (xcb_connection_has_error(conn.c)) return std::unexpected(std::string("cannot connect to the X display"));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.c));
    for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0 || it.data == nullptr) return std::unexpected(std::string("the X display has no screen"));

    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.c, &xcb_xfixes_id);
    if (ext == nullptr || !ext->present) return std::unexpected(std::string("the XFixes extension is missing"));
    std::unique_ptr<xcb_xfixes_query_version_reply_t, decltype(&std::free)> version(
        xcb_xfixes_query_version_reply(conn.c, xcb_xfixes_query_version(conn.c, 5, 0), nullptr), &std::free);
    if (!version) return std::unexpected(std::string("the XFixes version query failed"));

    const char* name = "CLIPBOARD";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(conn.c, xcb_intern_atom(conn.c, 0, 9, name), nullptr), &std::free);
    if (!atom) return std::unexpected(std::string("cannot intern CLIPBOARD"));

    // A property of the watcher's window is touched to read the server's time.
    const char* stamp_name = "TD_WATCHER_STAMP";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> stamp(
        xcb_intern_atom_reply(conn.c, xcb_intern_atom(conn.c, 0, 16, stamp_name), nullptr), &std::free);
    if (!stamp) return std::unexpected(std::string("cannot intern the watcher's stamp property"));

    const xcb_window_t window = xcb_generate_id(conn.c);
    const std::uint32_t window_events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn.c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      it.data->root_visual, XCB_CW_EVENT_MASK, &window_events);
    auto cookie = xcb_xfixes_select_selection_input_checked(
        conn.c, window, atom->atom,
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    if (xcb_generic_error_t* err = xcb_request_check(conn.c, cookie)) {
        std::free(err);
        return std::unexpected(std::string("cannot select XFixes selection input"));
    }
    const std::uint8_t notify_type = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    // From here on no change goes unseen.
    TD_INFO(kWatcher, "clipboard watcher listening for selection changes");
    // Events taken off the connection to see whether the clipboard changed during the start's
    // read; handled first, in their order.
    std::deque<EventPtr> early;
    handler.hold_current([&] {
        // Every change the server made before it answers is on this connection by then.
        std::free(xcb_get_input_focus_reply(conn.c, xcb_get_input_focus(conn.c), nullptr));
        std::vector<std::uint32_t> owners;
        while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn.c)) {
            if (auto change = notified_change(ev, notify_type)) owners.push_back(change->owner);
            early.emplace_back(ev);
        }
        return owners;
    });
    // The server's time now, read from the event of a touch of the watcher's own property; the
    // events that come before it are kept, in their order, for the loop.
    auto server_now = [&]() -> std::optional<std::uint32_t> {
        xcb_change_property(conn.c, XCB_PROP_MODE_APPEND, window, stamp->atom, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(conn.c);
        while (xcb_generic_event_t* ev = xcb_wait_for_event(conn.c)) {
            if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
                if (p->window == window && p->atom == stamp->atom) {
                    const std::uint32_t time = p->time;
                    std::free(ev);
                    return time;
                }
            }
            early.emplace_back(ev);
        }
        return std::nullopt;
    };
    handler.measure_server_clock(server_now);
    const int xfd = xcb_get_file_descriptor(conn.c);
    // The next event: one taken off early first, else one XCB has queued, else (`read`) one waiting
    // on the socket.
    auto next_event = [&](bool read) -> xcb_generic_event_t* {
        if (!early.empty()) {
            xcb_generic_event_t* ev = early.front().release();
            early.pop_front();
            return ev;
        }
        return read ? xcb_poll_for_event(conn.c) : xcb_poll_for_queued_event(conn.c);
    };

    while (true) {
        // Events already read off the socket are in XCB's queue, which poll cannot see.
        xcb_generic_event_t* ev = next_event(false);
        if (ev == nullptr) {
            pollfd fds[3] = {{stop.fd(), POLLIN, 0}, {xfd, POLLIN, 0}, {handler.wake_fd(), POLLIN, 0}};
            // Only this thread reads the connection: nothing arrives unseen while it blocks.
            ::poll(fds, 3, -1);
            if (fds[0].revents != 0) break;
            ev = xcb_poll_for_event(conn.c);
            // Asked to read again, with no change waiting (one would be read anyway).
            if (ev == nullptr && fds[2].revents != 0) handler.on_wake();
        }
        if (ev != nullptr) {
            std::optional<Notified> change = notified_change(ev, notify_type);
            std::free(ev);
            // Now and then again: the daemon's clock may have been set meanwhile.
            if (change && handler.server_clock_due()) handler.measure_server_clock(server_now);
            // A change with later ones already waiting is stale: its content is gone and reading
            // the clipboard for it would read theirs. Only the latest is handled; a change of the
            // daemon's own window never counts as stale, it settles the daemon's write. Nor does
            // the change just before it: the write read what it held before replacing it (the
            // user's copy of a moment ago).
            std::size_t stale = 0;
            while (change && !handler.is_own_window(change->owner)) {
                xcb_generic_event_t* next = next_event(true);
                if (next == nullptr) break;
                auto later = notified_change(next, notify_type);
                std::free(next);
                if (!later) continue;
                if (handler.is_own_window(later->owner)) handler.on_clipboard_change(change->owner, change->since, change->at);
                else ++stale;
                change = later;
            }
            if (stale > 0) TD_DEBUG(kWatcher, "Skipping stale clipboard change notifications", {"count", stale});
            if (change) handler.on_clipboard_change(change->owner, change->since, change->at);
        }
        if (xcb_connection_has_error(conn.c)) {
            return std::unexpected(std::string("the X server connection failed"));
        }
        // A stop request that came in while a change was being handled.
        pollfd s{stop.fd(), POLLIN, 0};
        if (::poll(&s, 1, 0) > 0) break;
    }
    return {};
}

}  // namespace td_platform::clipboard

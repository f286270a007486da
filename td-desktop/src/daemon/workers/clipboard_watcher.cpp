#include "td_desktop/daemon/workers/clipboard_watcher.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "daemon/workers/live_index.hpp"
#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/release_memory.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/uuid.hpp"

namespace td_desktop::daemon::workers::clipboard_watcher {

namespace {
constexpr const char* kTarget = "td_desktop::daemon::workers::clipboard_watcher";
using td_core::clipboard::ClipboardChangeOrigin;
using td_core::clipboard::ClipboardSnapshot;

std::string origin_name(ClipboardChangeOrigin o) { return std::string(td_core::clipboard::to_string(o)); }

// Sends the stop signal when dropped, as well as on request.
class StopOnDrop {
public:
    explicit StopOnDrop(std::function<void()> stop) : stop_(std::move(stop)) {}
    ~StopOnDrop() { fire(); }
    StopOnDrop(const StopOnDrop&) = delete;
    StopOnDrop& operator=(const StopOnDrop&) = delete;
    void fire() {
        if (auto s = std::exchange(stop_, nullptr)) s();
    }

private:
    std::function<void()> stop_;
};

// How often a copy waiting for the end of a space switch or for the unlock looks again.
constexpr auto kRecheck = std::chrono::milliseconds(200);

void log_dispatched(const std::expected<td_core::clipboard::OutboundDispatchOutcome, tdlib::error::Error>& r) {
    if (!r) {
        TD_WARN(kTarget, "Daemon outbound clipboard sync failed",
                {"error", "clipboard outbound dispatch failed: " + r.error().to_string()});
    } else if (r->kind == td_core::clipboard::OutboundDispatchOutcome::Kind::Skipped) {
        TD_DEBUG(kTarget, "Daemon outbound clipboard sync skipped", {"reason", r->reason});
    } else {
        TD_INFO(kTarget, "Daemon outbound clipboard sync completed", {"accepted", r->accepted},
                {"duplicate", r->duplicate}, {"offline", r->offline}, {"errored", r->errored},
                {"blob_ref_count", r->blob_ref_count});
    }
    // The dispatch may be the last to hold a large copy's bytes: its pages go back once freed.
    tdlib::async::release_freed_memory_soon();
}

// Waits until `ready` holds, looking every so often; false when cancelled first.
boost::asio::awaitable<bool> wait_until(const std::function<bool()>& ready, const tdlib::async::CancellationToken& token) {
    while (!ready()) {
        if (token.is_cancelled()) co_return false;
        co_await tdlib::async::sleep(kRecheck);
    }
    co_return !token.is_cancelled();
}

boost::asio::awaitable<void> dispatch_outbound(std::shared_ptr<ClipboardWatcherPorts> ports,
                                               std::shared_ptr<ClipboardWatcherWorker::Unsent> unsent,
                                               tdlib::async::CancellationToken token, std::string entry_id,
                                               ClipboardSnapshot snapshot, ClipboardChangeOrigin origin) {
    const ClipboardSnapshot again = snapshot;  // shares the bytes
    auto dispatching = ports->outbound->dispatch_capture(entry_id, std::move(snapshot), origin);
    auto r = co_await std::move(dispatching);
    const auto& ready = ports->session_ready;
    // Stored while the session is locked (a large copy waits in the spool): sealed for the peers
    // only once it is unlocked. The envelope is sealed before anything is sent, so nothing went.
    if (r || !ready || ready()) co_return log_dispatched(r);
    const auto bytes = again.total_size_bytes();
    {
        std::lock_guard lk(unsent->mu);
        if (unsent->entries >= kUnsentEntries || unsent->bytes + bytes > kUnsentBytes) {
            TD_WARN(kTarget, "Copy stored while the session is locked is not sent: too many wait already",
                    {"entry_id", entry_id}, {"waiting", static_cast<std::uint64_t>(unsent->entries)});
            co_return log_dispatched(r);
        }
        ++unsent->entries;
        unsent->bytes += bytes;
    }
    TD_INFO(kTarget, "Copy stored while the session is locked; sent once it is unlocked", {"entry_id", entry_id});
    auto waiting = wait_until(ready, token);
    const bool unlocked = co_await std::move(waiting);
    {
        std::lock_guard lk(unsent->mu);
        --unsent->entries;
        unsent->bytes -= bytes;
    }
    if (!unlocked) co_return;
    auto sending = ports->outbound->dispatch_capture(std::move(entry_id), again, origin);
    auto sent = co_await std::move(sending);
    log_dispatched(sent);
}
}  // namespace

ClipboardWatcherWorker::ClipboardWatcherWorker(std::shared_ptr<td_core::clipboard::SystemClipboardPort> system_clipboard,
                                               std::shared_ptr<ClipboardWatcherPorts> ports,
                                               PlatformWatcherFactory platform_watcher)
    : system_clipboard_(std::move(system_clipboard)),
      ports_(std::move(ports)),
      platform_watcher_(std::move(platform_watcher)),
      index_queue_(std::make_shared<LiveIndexQueue>(kTarget)) {}

boost::asio::awaitable<std::expected<void, WorkerError>> ClipboardWatcherWorker::start(
    tdlib::async::CancellationToken token) {
    TD_INFO(kTarget, "clipboard watcher starting");
    auto [tx, rx] = tdlib::async::mpsc::channel<ClipboardSnapshot>(kChangeChannelCapacity);
    auto watcher = platform_watcher_(system_clipboard_, std::move(tx));
    StopOnDrop stop(std::move(watcher.stop));
    forget_ = std::move(watcher.not_taken);
    read_again_ = std::move(watcher.read_again);
    token_ = token;
    // From here on the changes of the daemon's own writes are claimed here, in order.
    ports_->change_origin->set_watched(true);
    // A lifelong blocking job; its handle is not kept.
    tdlib::async::current_blocking_pool().submit([run_loop = std::move(watcher.run_loop)] {
        TD_INFO(kTarget, "clipboard watcher thread started");
        run_loop();
        TD_INFO(kTarget, "clipboard watcher thread stopped");
    });

    for (;;) {
        auto recv = rx.recv(token);  // named (HACKING.md)
        auto next = co_await std::move(recv);
        if (!next) {
            if (next.error() == tdlib::async::RecvError::Cancelled) {
                TD_INFO(kTarget, "clipboard watcher cancellation received");
                stop.fire();
            } else {
                TD_INFO(kTarget, "Clipboard watcher platform channel closed");
            }
            break;
        }
        if (next->representations.empty()) {
            TD_DEBUG(kTarget, "Clipboard changed event had no representations; skipping");
            continue;
        }
        co_await on_clipboard_changed(std::move(*next));
    }
    ports_->change_origin->set_watched(false);
    TD_INFO(kTarget, "clipboard watcher stopped");
    co_return std::expected<void, WorkerError>{};
}

boost::asio::awaitable<void> ClipboardWatcherWorker::put_back_over_write(const td_core::clipboard::ClipboardContent& content) {
    const auto& p = *ports_;
    // Another program's change that is no copy, made while a write of ours (a restore, an entry
    // from a device) holds the clipboard: it took the write over, or it put back what the write
    // replaced. When that is the user's latest copy (a clipboard manager that read it just before
    // the write, or one that keeps its own content, takes it again after), the clipboard holds that
    // copy, and its entry is the newest again: the two agree.
    if (!p.local_copy || !p.entries) co_return;
    const auto latest = p.local_copy->latest();
    if (!latest || latest->entry_id.empty() || !holds_same_content(latest->content, content)) co_return;
    // Content the write and the copy share (a manager keeping the text of a restored entry, which
    // the copy offers beside an image) is the write taken over: the written entry is the newest.
    if (p.change_origin->holds_last_write(content)) co_return;
    const td_core::EntryId id(latest->entry_id);
    auto touching = p.entries->touch_entry(id, p.clock->now_ms());  // named (HACKING.md)
    if (auto touched = co_await std::move(touching); !touched) {
        TD_WARN(kTarget, "The copy put back over a write could not be made newest", {"error", touched.error().to_string()},
                {"entry_id", latest->entry_id});
        co_return;
    }
    TD_DEBUG(kTarget, "The user's latest copy was put back over a write; its entry is the newest again",
             {"entry_id", latest->entry_id});
}

boost::asio::awaitable<void> ClipboardWatcherWorker::on_clipboard_changed(ClipboardSnapshot snapshot) {
    const auto& p = *ports_;
    auto span = TD_INFO_SPAN(kTarget, "daemon.on_clipboard_changed",
                             {"trace_id", tdlib::text::Uuid::new_v7().to_string()});
    auto in_span = span.enter();
    if (!p.capture_gate()) {
        TD_DEBUG(kTarget, "Clipboard capture gate closed, skipping clipboard change");
        not_taken(snapshot, false, co_await boost::asio::this_coro::executor);
        co_return;
    }
    // Held until the entry is stored: a space switch starting meanwhile waits for it.
    auto pass = td_core::SpaceSwitchPause::enter(p.switch_pause);
    if (!pass) {
        TD_DEBUG(kTarget, "Clipboard capture paused while this device switches spaces, skipping clipboard change");
        not_taken(snapshot, true, co_await boost::asio::this_coro::executor);
        co_return;
    }
    const std::string flow_id = tdlib::text::Uuid::new_v7().to_string();
    const auto content = snapshot.content();
    const std::string& key = content.key;
    // Content keys are logged only as keyed tags.
    const std::string key_tag = td_core::clipboard::identity_key_log_tag(key);
    // Who owns the clipboard for the change tells whose it is; a snapshot that names no owner is
    // taken as another program's.
    const auto owner = snapshot.owner.value_or(td_core::clipboard::ClipboardOwner{});
    const auto origin = co_await p.change_origin->resolve_owner(owner, content);
    TD_DEBUG(kTarget, "daemon clipboard watcher resolved origin for snapshot", {"origin_guard_key", key_tag},
             {"rep_count", static_cast<std::uint64_t>(snapshot.representations.size())}, {"origin", origin_name(origin)},
             {"flow_id", flow_id});
    // Another program's change over a write of ours (a restore, an entry from a device) that is no
    // copy: it took the write over, or put back what the write replaced.
    if (origin != ClipboardChangeOrigin::LocalCapture && !owner.daemon) co_await put_back_over_write(content);
    if (origin == ClipboardChangeOrigin::RemotePush) {
        TD_DEBUG(kTarget, "watcher: skip duplicate capture for RemotePush echo (already handled by apply_inbound)",
                 {"origin_guard_key", key_tag}, {"flow_id", flow_id});
        co_return;
    }

    // The user's copy, noted before it is stored: an entry from a paired device arriving
    // meanwhile is ordered against it.
    const bool local_copy = origin == ClipboardChangeOrigin::LocalCapture && p.local_copy;
    const std::int64_t taken_at_ms = p.clock->now_ms();  // before it is stored
    if (local_copy) p.local_copy->record({.copied_at_ms = snapshot.ts_ms, .taken_at_ms = taken_at_ms, .content = content});

    // Shares the representations' bytes with the capture: no second copy of a large payload.
    ClipboardSnapshot kept = snapshot;
    auto captured = co_await p.capture->capture(std::move(snapshot), origin, std::nullopt);
    pass.reset();
    if (!captured) {
        TD_WARN(kTarget, "Daemon clipboard capture failed", {"error", "clipboard capture failed: " + captured.error()},
                {"origin_guard_key", key_tag}, {"origin", origin_name(origin)});
        not_taken(kept, false, co_await boost::asio::this_coro::executor);
        co_return;
    }
    if (!*captured) {
        TD_DEBUG(kTarget, "Clipboard capture returned None", {"origin_guard_key", key_tag}, {"origin", origin_name(origin)});
        co_return;
    }
    const std::string entry_id = **captured;
    TD_DEBUG(kTarget, "Daemon clipboard capture succeeded", {"entry_id", entry_id}, {"origin", origin_name(origin)});
    if (local_copy) {
        std::optional<ClipboardSnapshot> small;
        if (kept.total_size_bytes() <= td_core::clipboard::LatestLocalCopy::kKeptBytes) small = kept;
        p.local_copy->record({entry_id, kept.ts_ms, taken_at_ms, content, std::move(small)});
    }

    nlohmann::json payload = {{"entryId", entry_id}, {"preview", "New clipboard content"}, {"origin", "local"}};
    DaemonWsEvent event{"clipboard", "clipboard.new_content", std::nullopt, p.clock->now_ms(), std::move(payload)};
    if (auto sent = p.events ? p.events(std::move(event)) : std::unexpected(std::string("no receivers")); !sent) {
        TD_DEBUG(kTarget, "No WS subscribers for clipboard.new_content", {"error", sent.error()});
    }

    // Indexed after this handler returns, so a copy that takes long to index never holds the next.
    auto ex = co_await boost::asio::this_coro::executor;
    index_queue_->post(ex, p.live_index, entry_id, kept);

    // Starts under the change's span, which its lines carry after the handler has returned.
    (void)tdlib::async::spawn(ex, dispatch_outbound(ports_, unsent_, token_, entry_id, std::move(kept), origin));
}

void ClipboardWatcherWorker::not_taken(const ClipboardSnapshot& snapshot, bool held_back, const tdlib::async::Executor& ex) {
    // The daemon's own write holds content of the history: what the clipboard holds all the same.
    if (snapshot.owner && snapshot.owner->daemon) return;
    if (forget_) forget_(snapshot);
    if (!held_back || !read_again_ || read_again_due_->exchange(true)) return;
    // Whatever the clipboard holds when the switch ends is taken then, as a copy made at that moment.
    auto look = [](std::shared_ptr<ClipboardWatcherPorts> ports, std::shared_ptr<std::atomic<bool>> due,
                   std::function<void()> read_again, tdlib::async::CancellationToken token) -> boost::asio::awaitable<void> {
        const std::function<bool()> open = [ports] { return !ports->switch_pause || !ports->switch_pause->paused(); };
        auto waiting = wait_until(open, token);
        const bool ended = co_await std::move(waiting);
        due->store(false);
        if (ended) read_again();
    };
    (void)tdlib::async::spawn(ex, look(ports_, read_again_due_, read_again_, token_));
}

}  // namespace td_desktop::daemon::workers::clipboard_watcher

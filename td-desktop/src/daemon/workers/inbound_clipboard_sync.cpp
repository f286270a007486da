/*
 * Takes inbound clipboard notices from a broadcast subscription and applies them one at a time;
 * each stored entry is then announced to WebSocket clients and queued for live indexing. While a
 * space switch holds the pause closed, apply() puts notices into kept_ instead, and start()
 * changes from a blocking receive to polling so that it sees the switch end. Kept entries are
 * applied before newer ones are received. start(), apply() and apply_kept() run as one coroutine
 * chain, which is why kept_ and kept_bytes_ are used without a lock.
 */
#include "td_desktop/daemon/workers/inbound_clipboard_sync.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "daemon/workers/live_index.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon::workers::inbound_clipboard_sync {

namespace {
constexpr const char* kTarget = "td_desktop::daemon::workers::inbound_clipboard_sync";
// How often kept entries look whether the switch has ended while nothing else arrives.
constexpr auto kKeptRecheck = std::chrono::milliseconds(200);
namespace ai = td_application::usecases::clipboard_sync::apply_inbound;
}  // namespace

// The queue has to be owned by a shared_ptr: post() hands shared_from_this() to its drain task,
// which may still run after this worker is gone.
InboundClipboardSyncWorker::InboundClipboardSyncWorker(std::shared_ptr<InboundClipboardSyncPorts> ports)
    : ports_(std::move(ports)), index_queue_(std::make_shared<LiveIndexQueue>(kTarget)) {}

boost::asio::awaitable<std::expected<void, WorkerError>> InboundClipboardSyncWorker::start(tdlib::async::CancellationToken token) {
    TD_INFO(kTarget, "inbound clipboard sync starting (tandrel p2p)");
    auto notices = ports_->sync->subscribe_inbound();
    for (;;) {
        std::expected<td_core::ports::InboundClipboardNotice, tdlib::async::broadcast::RecvError> next;
        // With nothing kept, a blocking receive is enough. With entries kept it would leave them
        // lying until another notice came, so the loop either applies them, if the pause has
        // ended, or polls.
        if (kept_.empty()) {
            auto recv = notices.recv(token);  // named (HACKING.md)
            next = co_await std::move(recv);
        } else if (!paused()) {
            co_await apply_kept();
            continue;
        } else if (token.is_cancelled()) {
            // try_recv() takes no token, so cancellation is checked by hand and shaped like the
            // error recv() gives; the shared exit below then also reports the kept entries that
            // are lost.
            next = std::unexpected(tdlib::async::broadcast::RecvError{tdlib::async::broadcast::RecvError::Kind::Cancelled});
        } else {
            next = notices.try_recv();
            // Only an empty channel leads to the sleep; lag and closure go on to the common
            // handling. The sleep does not watch the token, so a cancellation here is seen after
            // up to 200 ms.
            if (!next && next.error().kind == tdlib::async::broadcast::RecvError::Kind::Empty) {
                co_await tdlib::async::sleep(kKeptRecheck);
                continue;
            }
        }
        if (!next) {
            // Lag is the one error the loop survives: the missed notices are gone, but the
            // subscription still delivers.
            if (next.error().is_lagged()) {
                TD_WARN(kTarget, "inbound clipboard sync lagged; dropped frames. Next frame catches up.",
                        {"missed", next.error().lagged});
                continue;
            }
            if (!kept_.empty())
                TD_WARN(kTarget, "inbound entries kept during a space switch are dropped: the worker ends",
                        {"count", static_cast<std::uint64_t>(kept_.size())});
            if (next.error().is_cancelled()) {
                TD_INFO(kTarget, "inbound clipboard sync cancelled");
            } else {
                TD_INFO(kTarget, "inbound clipboard sync channel closed; worker exiting");
            }
            break;
        }
        // Cancellation waits for the entry in hand.
        co_await apply(std::move(*next));
    }
    co_return std::expected<void, WorkerError>{};
}

// Stores one notice, or keeps it if a switch is under way. Failures are logged and not returned,
// so one bad entry does not end the worker.
boost::asio::awaitable<void> InboundClipboardSyncWorker::apply(td_core::ports::InboundClipboardNotice notice) {
    const auto& p = *ports_;
    // Held until the entry is stored: a switch starting meanwhile waits for it.
    auto pass = td_core::SpaceSwitchPause::enter(p.switch_pause);
    if (!pass) {
        TD_INFO(kTarget, "inbound kept: this device is switching spaces; applied once the switch ends",
                {"from_device", notice.from_device});
        kept_bytes_ += notice.plaintext ? notice.plaintext->size() : 0;
        kept_.push_back(std::move(notice));
        // Evicts from the oldest end until both limits hold. A single entry is exempt from the
        // byte limit: one larger than kKeptBytes stays, and when a second arrives the size is 2,
        // the older is popped, and the loop stops at 1.
        while (kept_.size() > kKeptEntries || (kept_.size() > 1 && kept_bytes_ > kKeptBytes)) {
            const auto& oldest = kept_.front();
            TD_WARN(kTarget, "inbound dropped: too many entries arrived during a space switch",
                    {"from_device", oldest.from_device});
            // Subtracted before the pop, because oldest refers to the element that pop_front()
            // destroys.
            kept_bytes_ -= oldest.plaintext ? oldest.plaintext->size() : 0;
            kept_.pop_front();
        }
        co_return;
    }
    ai::ApplyInboundRequest request{notice.from_device, notice.content_hash, notice.plaintext};
    auto executing = p.apply->execute(std::move(request));  // named (HACKING.md)
    auto result = co_await std::move(executing);
    // Released on failure too, and before the event and the indexing, so that a waiting switch is
    // held up by the storing alone.
    pass.reset();
    if (!result) {
        TD_WARN(kTarget, "inbound apply failed", {"error", "inbound clipboard apply failed: " + result.error()});
        co_return;
    }
    if (const auto* dropped = std::get_if<ai::Dropped>(&*result)) {
        TD_WARN(kTarget, "inbound dropped: V3 envelope decode failed", {"reason", dropped->reason});
        co_return;
    }
    auto& applied = std::get<ai::Applied>(*result);
    TD_INFO(kTarget, "inbound clipboard applied; broadcasting WS event", {"entry_id", applied.entry_id});

    nlohmann::json payload = {{"entryId", applied.entry_id}, {"preview", kRemotePreview}, {"origin", "remote"}};
    td_webserver::api::DaemonWsEvent event{"clipboard", "clipboard.new_content", std::nullopt, p.clock->now_ms(),
                                           std::move(payload)};
    // An unset events callback is treated like having no receivers. Either way the entry is
    // already stored, so this is only a debug line and indexing still follows.
    if (auto sent = p.events ? p.events(std::move(event)) : std::unexpected(std::string("no receivers")); !sent) {
        TD_DEBUG(kTarget, "No WS subscribers for clipboard.new_content", {"error", sent.error()});
    }

    // Entries from other devices are searchable like local captures; they are never sent on.
    // The next entry does not wait for this one's indexing.
    if (p.live_index) {
        auto ex = co_await boost::asio::this_coro::executor;
        index_queue_->post(ex, p.live_index, applied.entry_id, std::move(applied.snapshot));
    }
}

// Without a switch_pause the worker counts as never paused.
bool InboundClipboardSyncWorker::paused() const { return ports_->switch_pause && ports_->switch_pause->paused(); }

// Sends every kept notice through apply() again. The loop needs its own list, since apply() may
// push to kept_ meanwhile. If A, B and C were kept and the pause closes after A, B and C return to
// kept_ in that order.
boost::asio::awaitable<void> InboundClipboardSyncWorker::apply_kept() {
    // Taken out first: an entry the pause closes on again is kept anew, after those not yet tried.
    auto kept = std::exchange(kept_, {});
    // Reset together with the list; apply() adds the size again for each entry it keeps anew.
    kept_bytes_ = 0;
    TD_INFO(kTarget, "applying the inbound entries kept during a space switch", {"count", static_cast<std::uint64_t>(kept.size())});
    for (auto& notice : kept) {
        auto applying = apply(std::move(notice));  // named (HACKING.md)
        co_await std::move(applying);
    }
}

}  // namespace td_desktop::daemon::workers::inbound_clipboard_sync

#pragma once
// The last step of a copy made on another device: applies each entry the ingest loop decrypted,
// announces it to local clients and makes it searchable.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "td_application/facade/clipboard_sync/facade.hpp"
#include "td_application/usecases/clipboard_sync/apply_inbound/ports.hpp"
#include "td_core/clipboard/watcher_ports.hpp"
#include "td_core/space_switch_pause.hpp"
#include "td_desktop/daemon/worker.hpp"
#include "td_webserver/api/events.hpp"
#include "tdlib/async/clock.hpp"

namespace td_desktop::daemon::workers {
class LiveIndexQueue;
}

namespace td_desktop::daemon::workers::inbound_clipboard_sync {

inline constexpr std::string_view kRemotePreview = "Remote clipboard content";

struct InboundClipboardSyncPorts {
    std::shared_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> sync;
    std::shared_ptr<td_application::usecases::clipboard_sync::apply_inbound::ApplyInboundPort> apply;
    td_webserver::api::DaemonEventSender events;
    std::shared_ptr<td_core::clipboard::LiveIndexPort> live_index;
    std::shared_ptr<tdlib::async::ClockPort> clock;
    // While held, entries are kept unapplied (they would be sealed under a key being replaced) and
    // applied once it opens.
    std::shared_ptr<td_core::SpaceSwitchPause> switch_pause;
};

class InboundClipboardSyncWorker final : public DaemonWorker {
public:
    explicit InboundClipboardSyncWorker(std::shared_ptr<InboundClipboardSyncPorts> ports);

    std::string name() const override { return "inbound-clipboard-sync"; }
    // Subscribes to the inbound entries and applies them one at a time until `token` is
    // cancelled or the subscription closes. Holding the subscription is what lets this device
    // accept entries at all.
    boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken token) override;
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override {
        co_return std::expected<void, WorkerError>{};
    }

    // One entry; every outcome and failure is logged and absorbed. While a space switch holds the
    // pause, the entry is kept for the loop of `start` to apply once the pause opens.
    boost::asio::awaitable<void> apply(td_core::ports::InboundClipboardNotice notice);

    // The most entries, and bytes of them, kept while a switch holds the pause; the oldest go first.
    static constexpr std::size_t kKeptEntries = 32;
    static constexpr std::size_t kKeptBytes = 64u << 20;

private:
    bool paused() const;
    // The kept entries, oldest first, while the pause stays open.
    boost::asio::awaitable<void> apply_kept();

    std::shared_ptr<InboundClipboardSyncPorts> ports_;
    std::deque<td_core::ports::InboundClipboardNotice> kept_;
    std::size_t kept_bytes_ = 0;
    std::shared_ptr<LiveIndexQueue> index_queue_;
};

}  // namespace td_desktop::daemon::workers::inbound_clipboard_sync

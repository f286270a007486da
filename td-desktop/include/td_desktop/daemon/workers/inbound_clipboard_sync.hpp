#pragma once
// The last step of a copy made on another device: applies each entry the ingest loop decrypted,
// announces it to local clients and makes it searchable.

#include <boost/asio/awaitable.hpp>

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
    // While held, entries are dropped unapplied: they would be sealed under a key being replaced.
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

    // One entry; every outcome and failure is logged and absorbed.
    boost::asio::awaitable<void> apply(td_core::ports::InboundClipboardNotice notice);

private:
    std::shared_ptr<InboundClipboardSyncPorts> ports_;
    std::shared_ptr<LiveIndexQueue> index_queue_;
};

}  // namespace td_desktop::daemon::workers::inbound_clipboard_sync

#include "td_desktop/daemon/workers/inbound_clipboard_sync.hpp"

#include <boost/asio/this_coro.hpp>

#include <variant>

#include "daemon/workers/live_index.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon::workers::inbound_clipboard_sync {

namespace {
constexpr const char* kTarget = "td_desktop::daemon::workers::inbound_clipboard_sync";
namespace ai = td_application::usecases::clipboard_sync::apply_inbound;
}  // namespace

InboundClipboardSyncWorker::InboundClipboardSyncWorker(std::shared_ptr<InboundClipboardSyncPorts> ports)
    : ports_(std::move(ports)), index_queue_(std::make_shared<LiveIndexQueue>(kTarget)) {}

boost::asio::awaitable<std::expected<void, WorkerError>> InboundClipboardSyncWorker::start(tdlib::async::CancellationToken token) {
    TD_INFO(kTarget, "inbound clipboard sync starting (tandrel p2p)");
    auto notices = ports_->sync->subscribe_inbound();
    for (;;) {
        auto recv = notices.recv(token);  // named (HACKING.md)
        auto next = co_await std::move(recv);
        if (!next) {
            if (next.error().is_lagged()) {
                TD_WARN(kTarget, "inbound clipboard sync lagged; dropped frames. Next frame catches up.",
                        {"missed", next.error().lagged});
                continue;
            }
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

boost::asio::awaitable<void> InboundClipboardSyncWorker::apply(td_core::ports::InboundClipboardNotice notice) {
    const auto& p = *ports_;
    // Held until the entry is stored: a switch starting meanwhile waits for it.
    auto pass = td_core::SpaceSwitchPause::enter(p.switch_pause);
    if (!pass) {
        TD_INFO(kTarget, "inbound dropped: this device is switching spaces", {"from_device", notice.from_device});
        co_return;
    }
    ai::ApplyInboundRequest request{notice.from_device, notice.content_hash, notice.plaintext};
    auto executing = p.apply->execute(std::move(request));  // named (HACKING.md)
    auto result = co_await std::move(executing);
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

}  // namespace td_desktop::daemon::workers::inbound_clipboard_sync

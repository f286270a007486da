#include "td_application/usecases/clipboard_sync/ingest_inbound.hpp"

#include <set>
#include <string>
#include <utility>

#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::clipboard_sync::ingest_inbound {
namespace {

constexpr const char* kTarget = "td_application::usecases::clipboard_sync::ingest_inbound";

using td_core::ports::InboundClipboardNotice;

}  // namespace

IngestInboundUseCase::IngestInboundUseCase(std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription,
                                           std::shared_ptr<td_core::TransferCipherPort> transfer_cipher)
    : subscription_(std::move(subscription)),
      transfer_cipher_(std::move(transfer_cipher)),
      notices_(tdlib::async::broadcast::channel<InboundClipboardNotice>(kNoticeCapacity).first) {}

std::shared_ptr<IngestInboundUseCase> IngestInboundUseCase::create(
    std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription,
    std::shared_ptr<td_core::TransferCipherPort> transfer_cipher) {
    return std::make_shared<IngestInboundUseCase>(std::move(subscription), std::move(transfer_cipher));
}

tdlib::async::JoinHandle<void> IngestInboundUseCase::start(std::shared_ptr<IngestInboundUseCase> self,
                                                            tdlib::async::Executor ex) {
    // Subscribed here, not in the loop: the receiver accepts frames as soon as the notices have a
    // listener, which can be before the loop first runs.
    auto frames = self->subscription_->subscribe();
    return tdlib::async::spawn(ex, run(std::move(self), std::move(frames)));
}

td_core::ports::InboundNoticeReceiver IngestInboundUseCase::subscribe() const { return notices_.subscribe(); }

boost::asio::awaitable<void> IngestInboundUseCase::run(std::shared_ptr<IngestInboundUseCase> self,
                                                       td_core::ports::InboundFrameReceiver frames) {
    auto span = TD_INFO_SPAN(kTarget, "run");
    auto in_span = span.enter();
    // Peers whose last frame did not open. A peer left in a space this device switched out of
    // (or one that switched) still sends every copy, and every one fails alike: the user is told
    // once per peer, and again only after one of its frames has opened. Holds members only.
    std::set<std::string> unreadable_peers;
    for (;;) {
        auto next = co_await frames.recv();
        if (!next) {
            if (next.error().is_lagged()) {
                TD_WARN(kTarget, "ingest receiver lagged; dropped frames", {"missed", next.error().lagged});
                continue;
            }
            TD_INFO(kTarget, "ingest receiver closed; exiting loop");
            co_return;
        }
        auto frame = std::move(*next);
        const td_core::Bytes empty;
        auto plain = co_await self->transfer_cipher_->decrypt(frame.payload ? *frame.payload : empty);
        if (!plain) {
            if (unreadable_peers.insert(frame.peer_device_id.str()).second) {
                TD_WARN(kTarget, "ingest: decrypt failed; dropping frame", {"peer", frame.peer_device_id.str()},
                        {"peer_name", frame.header.origin_device_name},
                        {"content_hash", td_core::clipboard::identity_key_log_tag(frame.header.content_hash)},
                        {"error", plain.error().to_string()},
                        {"reason", "sealed with a space key this device does not hold: the peer or this device may "
                                   "have moved to another space; its copies are dropped, later ones without a warning"});
            } else {
                TD_DEBUG(kTarget, "ingest: decrypt failed; dropping frame", {"peer", frame.peer_device_id.str()},
                         {"error", plain.error().to_string()});
            }
            continue;
        }
        unreadable_peers.erase(frame.peer_device_id.str());
        InboundClipboardNotice notice{frame.peer_device_id.str(), frame.header.content_hash,
                                      td_core::ports::share_bytes(std::move(*plain))};
        if (!self->notices_.send(std::move(notice)))
            TD_DEBUG(kTarget, "ingest: no notice subscribers; frame dropped", {"peer", frame.peer_device_id.str()});
    }
}

}  // namespace td_application::usecases::clipboard_sync::ingest_inbound

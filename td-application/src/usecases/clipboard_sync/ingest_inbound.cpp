#include "td_application/usecases/clipboard_sync/ingest_inbound.hpp"

#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <utility>

#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::clipboard_sync::ingest_inbound {
namespace {

constexpr const char* kTarget = "td_application::usecases::clipboard_sync::ingest_inbound";

using td_core::ports::InboundClipboardFrame;
using td_core::ports::InboundClipboardNotice;
using RecvError = tdlib::async::broadcast::RecvError;

// How often kept frames look whether the switch has ended while nothing else arrives.
constexpr auto kKeptRecheck = std::chrono::milliseconds(200);

std::size_t size_of(const InboundClipboardFrame& frame) { return frame.payload ? frame.payload->size() : 0; }

}  // namespace

IngestInboundUseCase::IngestInboundUseCase(std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription,
                                           std::shared_ptr<td_core::TransferCipherPort> transfer_cipher,
                                           std::shared_ptr<td_core::SpaceSwitchPause> switch_pause)
    : subscription_(std::move(subscription)),
      transfer_cipher_(std::move(transfer_cipher)),
      switch_pause_(std::move(switch_pause)),
      notices_(tdlib::async::broadcast::channel<InboundClipboardNotice>(kNoticeCapacity).first) {}

std::shared_ptr<IngestInboundUseCase> IngestInboundUseCase::create(
    std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription,
    std::shared_ptr<td_core::TransferCipherPort> transfer_cipher, std::shared_ptr<td_core::SpaceSwitchPause> switch_pause) {
    return std::make_shared<IngestInboundUseCase>(std::move(subscription), std::move(transfer_cipher),
                                                  std::move(switch_pause));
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
    // Frames that arrived while a switch held the pause, still sealed: they are opened once it has
    // ended, with the key the device then holds (the old space's copies no longer open; the joined
    // space's do).
    std::deque<InboundClipboardFrame> kept;
    std::size_t kept_bytes = 0;
    for (;;) {
        std::expected<InboundClipboardFrame, RecvError> next;
        if (kept.empty()) {
            auto recv = frames.recv();  // named (HACKING.md)
            next = co_await std::move(recv);
        } else if (!self->paused()) {
            TD_INFO(kTarget, "opening the frames kept during a space switch", {"count", static_cast<std::uint64_t>(kept.size())});
            while (!kept.empty()) {
                auto frame = std::move(kept.front());
                kept.pop_front();
                kept_bytes -= size_of(frame);
                auto opening = self->open(std::move(frame), unreadable_peers);  // named (HACKING.md)
                auto back = co_await std::move(opening);
                if (back) {
                    // The pause closed again: kept anew, in its place.
                    kept_bytes += size_of(*back);
                    kept.push_front(std::move(*back));
                    break;
                }
            }
            continue;
        } else {
            next = frames.try_recv();
            if (!next && next.error().kind == RecvError::Kind::Empty) {
                co_await tdlib::async::sleep(kKeptRecheck);
                continue;
            }
        }
        if (!next) {
            if (next.error().is_lagged()) {
                TD_WARN(kTarget, "ingest receiver lagged; dropped frames", {"missed", next.error().lagged});
                continue;
            }
            if (!kept.empty())
                TD_WARN(kTarget, "inbound frames kept during a space switch are dropped: the receiver closed",
                        {"count", static_cast<std::uint64_t>(kept.size())});
            TD_INFO(kTarget, "ingest receiver closed; exiting loop");
            co_return;
        }
        // Behind frames still kept, a frame waits its turn: they are opened in the order they came.
        std::optional<InboundClipboardFrame> back = std::move(*next);
        if (kept.empty()) {
            auto opening = self->open(std::move(*back), unreadable_peers);  // named (HACKING.md)
            back = co_await std::move(opening);
            if (!back) continue;
        }
        TD_INFO(kTarget, "inbound kept sealed: this device is switching spaces; opened once the switch ends",
                {"peer", back->peer_device_id.str()});
        kept_bytes += size_of(*back);
        kept.push_back(std::move(*back));
        while (kept.size() > kKeptFrames || (kept.size() > 1 && kept_bytes > kKeptBytes)) {
            TD_WARN(kTarget, "inbound dropped: too many entries arrived during a space switch",
                    {"peer", kept.front().peer_device_id.str()});
            kept_bytes -= size_of(kept.front());
            kept.pop_front();
        }
    }
}

bool IngestInboundUseCase::paused() const { return switch_pause_ && switch_pause_->paused(); }

boost::asio::awaitable<std::optional<InboundClipboardFrame>> IngestInboundUseCase::open(
    InboundClipboardFrame frame, std::set<std::string>& unreadable_peers) {
    // Held while the frame is opened: a switch starting meanwhile waits until it is, and one under
    // way keeps it sealed, for the key it would be opened with is about to change.
    auto pass = td_core::SpaceSwitchPause::enter(switch_pause_);
    if (!pass) co_return std::move(frame);
    const td_core::Bytes empty;
    auto plain = co_await transfer_cipher_->decrypt(frame.payload ? *frame.payload : empty);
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
        co_return std::nullopt;
    }
    unreadable_peers.erase(frame.peer_device_id.str());
    InboundClipboardNotice notice{frame.peer_device_id.str(), frame.header.content_hash,
                                  td_core::ports::share_bytes(std::move(*plain))};
    if (!notices_.send(std::move(notice)))
        TD_DEBUG(kTarget, "ingest: no notice subscribers; frame dropped", {"peer", frame.peer_device_id.str()});
    co_return std::nullopt;
}

}  // namespace td_application::usecases::clipboard_sync::ingest_inbound

#pragma once
// Both ends of the clipboard message protocol. The sender dials the peer afresh for every
// message, writes one frame and waits for the one-byte answer. The receiver serves space members
// only: it identifies the peer by the key its connection proved, reads one frame, publishes it
// (still encrypted) on the inbound broadcast and answers.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/clipboard_sync.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_infra/network/staggered_connect.hpp"
#include "tdlib/async/broadcast.hpp"
#include "tdlib/log/burst.hpp"
#include "tdlib/p2p/router.hpp"

namespace td_infra::network::clipboard_adapter {

inline constexpr std::string_view kClipboardAlpn = "tandrel/clipboard/0";
inline constexpr std::size_t kInboundFrameCapacity = 64;
// A peer that is connected but stuck must not hold a dispatch task or a receiver run for ever.
inline constexpr std::chrono::milliseconds kAckDeadline{30'000};

using td_core::ports::InboundClipboardFrame;
using InboundFrameSender = tdlib::async::broadcast::Sender<InboundClipboardFrame>;

struct ClipboardDispatchConfig {
    staggered_connect::StaggeredSchedule schedule{};
    // How long the sender waits for the acknowledgement once the frame is written.
    std::chrono::milliseconds ack_deadline = kAckDeadline;
};

class ClipboardDispatchAdapter final : public td_core::ports::ClipboardDispatchPort {
public:
    ClipboardDispatchAdapter(std::shared_ptr<staggered_connect::Dialer> endpoint,
                             std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                             ClipboardDispatchConfig config = {});

    boost::asio::awaitable<std::expected<td_core::ports::DispatchOutcome, td_core::ClipboardDispatchError>> dispatch(
        td_core::DeviceId target, td_core::ports::ClipboardWireHeader header,
        td_core::ports::SharedBytes payload) override;

private:
    std::shared_ptr<staggered_connect::Dialer> endpoint_;
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses_;
    ClipboardDispatchConfig config_;
};

// Whether inbound entries can be taken now (the encryption session is unlocked and someone
// listens for the decrypted notices). A frame that arrives while this is false is refused, so the
// sender does not count a device that will drop it as having taken it.
using InboundReadiness = std::function<bool()>;

struct ClipboardReceiverConfig {
    // How long a run waits for the stream and the whole frame; a connection that brings less is closed.
    std::chrono::milliseconds frame_deadline = kAckDeadline;
    // How long a run waits for the sender to close the connection after the acknowledgement.
    std::chrono::milliseconds close_deadline = kAckDeadline;
    // Strangers' connections and failed member lookups are warned about once in this long, with a count.
    std::chrono::milliseconds warning_interval = tdlib::log::BurstWarning::kDefaultInterval;
};

class ClipboardReceiverHandler final : public tdlib::p2p::ProtocolHandler {
public:
    ClipboardReceiverHandler(std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                             std::shared_ptr<td_core::ports::MemberRepositoryPort> members, InboundFrameSender frames,
                             InboundReadiness readiness, ClipboardReceiverConfig config = {});

    // Closes a stranger's connection with this, before waiting for anything it sends.
    static constexpr std::uint64_t kNotMemberCode = 1;
    static constexpr std::string_view kNotMemberReason = "not a space member";

    std::string debug_name() const override { return "ClipboardReceiverHandler"; }
    boost::asio::awaitable<void> accept(tdlib::p2p::Connection conn) override;
    // The protocol runs on one bidirectional stream.
    bool accepts_unidirectional() const override { return false; }

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

class ClipboardInboundSubscription final : public td_core::ports::ClipboardInboundSubscriptionPort {
public:
    explicit ClipboardInboundSubscription(InboundFrameSender frames) : frames_(std::move(frames)) {}
    td_core::ports::InboundFrameReceiver subscribe() override { return frames_.subscribe(); }

private:
    InboundFrameSender frames_;
};

// The inbound frame broadcast with room for 64 frames; its first receiver is dropped at once.
InboundFrameSender inbound_frame_channel();

}  // namespace td_infra::network::clipboard_adapter

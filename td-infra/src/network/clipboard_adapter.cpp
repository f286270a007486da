/*
 * Sends clipboard payloads to a peer and receives them, with one connection for each message. The
 * sender looks up the stored address, dials, opens a stream, writes one frame, finishes its send
 * half and waits for a one-byte ack before it closes. The receiver resolves the caller to a space
 * member first, then reads one frame under a deadline, publishes it on a broadcast channel, acks
 * and waits for the sender's close. The two sides share the close code and reason for a
 * non-member, by which the sender tells a refusal from a broken stream.
 */
#include "td_infra/network/clipboard_adapter.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "td_infra/network/clipboard_wire.hpp"
#include "td_infra/network/member_check.hpp"
#include "td_infra/network/peer_dial_address.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_infra::network::clipboard_adapter {
namespace {

constexpr const char* kTarget = "td_infra::network::clipboard_adapter";

namespace wire = clipboard_wire;
using td_core::ClipboardDispatchError;
using td_core::DeviceId;
using td_core::ports::DispatchOutcome;
using DispatchKind = ClipboardDispatchError::Kind;

ClipboardDispatchError error(DispatchKind kind, std::string text = {}) { return ClipboardDispatchError{kind, std::move(text)}; }

// One byte from the stream, or why none came within `deadline`.
boost::asio::awaitable<std::expected<std::uint8_t, std::string>> read_ack(tdlib::p2p::RecvStream& recv,
                                                                           std::chrono::milliseconds deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    // With as_tuple the timer hands back its error code as a value, so cancelling it when the read
    // wins does not throw.
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::array<std::uint8_t, 1> byte{};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto reading = recv.read_exact(byte);
    auto expiry = timer.async_wait(use_tuple);
    // The || runs both, cancels the loser and waits for it to end, so nothing still refers to
    // `byte` or `timer` afterwards. Index 0 means the read finished, index 1 the timer.
    auto raced = co_await (std::move(reading) || std::move(expiry));
    if (raced.index() == 1) co_return std::unexpected(fmt::format("timed out after {}ms", deadline.count()));
    auto& read = std::get<0>(raced);
    // A failed read also counts as finished, so a lost connection is reported here at once instead
    // of after the deadline.
    if (!read) co_return std::unexpected(read.error().to_string());
    co_return byte[0];
}

}  // namespace

ClipboardDispatchAdapter::ClipboardDispatchAdapter(std::shared_ptr<staggered_connect::Dialer> endpoint,
                                                   std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                                                   ClipboardDispatchConfig config)
    : endpoint_(std::move(endpoint)), peer_addresses_(std::move(peer_addresses)), config_(config) {}

// Each failure before a connection exists, apart from an oversized payload, ends as Offline:
// lookup error, no record, undecodable address or failed dial. Once connected, a failure is either
// StreamIo or, when the peer refused or answered with something other than success, PeerRejected;
// write_frame may also return its own local errors.
boost::asio::awaitable<std::expected<DispatchOutcome, ClipboardDispatchError>> ClipboardDispatchAdapter::dispatch(
    DeviceId target, td_core::ports::ClipboardWireHeader header, td_core::ports::SharedBytes payload) {
    // A null payload is sent as an empty one: the frame still goes out, with payload length 0.
    const std::size_t payload_len = payload ? payload->size() : 0;
    auto span = TD_INFO_SPAN(kTarget, "dispatch", {"device", target.str()}, {"payload_len", payload_len});
    auto in_span = span.enter();
    // Checked before the lookup and the dial, so a payload that can't be sent costs no connection.
    if (payload_len > wire::MAX_PAYLOAD_SIZE)
        co_return std::unexpected(error(DispatchKind::LocalPolicyRejected,
                                        fmt::format("ciphertext {} bytes exceeds wire MAX_PAYLOAD_SIZE {}", payload_len,
                                                    wire::MAX_PAYLOAD_SIZE)));
    // Held here: the adapter may be dropped while the send is in flight.
    auto repo = peer_addresses_;
    auto endpoint = endpoint_;
    // After this line the coroutine works on its locals and parameters, not on members, because
    // `this` may be gone after any co_await. New steps have to keep to that.
    const auto config = config_;

    // The result has two layers: an error means the lookup failed, an empty value means no address
    // is stored for this device. The first is logged, the second is an ordinary case and is not.
    auto record = co_await repo->get(target);
    if (!record) {
        TD_WARN(kTarget, "clipboard dispatch: peer_addr_repo.get failed; treating peer as offline", {"device", target.str()},
                {"error", record.error().to_string()});
        co_return std::unexpected(error(DispatchKind::Offline));
    }
    if (!*record) co_return std::unexpected(error(DispatchKind::Offline));
    auto address = decode_peer_dial_address((*record)->addr_blob);
    if (!address) {
        TD_WARN(kTarget, "clipboard dispatch: stored peer address blob did not decode; treating peer as offline",
                {"device", target.str()}, {"error", address.error().to_string()});
        co_return std::unexpected(error(DispatchKind::Offline));
    }

    std::string alpn(kClipboardAlpn);
    std::string purpose(staggered_connect::kClipboardPurpose);
    // The address is moved into the dial, so it can't be used again below.
    auto conn = co_await staggered_connect::connect_with_staggered_retry(endpoint, std::move(*address), std::move(alpn),
                                                                         std::move(purpose), config.schedule);
    if (!conn) {
        TD_DEBUG(kTarget, "clipboard dispatch: dial failed, treating as Offline", {"error", conn.error()});
        co_return std::unexpected(error(DispatchKind::Offline));
    }
    // A receiver that does not count this device as a member closes at once, without an answer:
    // the close can come before the stream is open, or while it is written.
    auto refused_as_stranger = [&] {
        // Kind, code and reason must all match. A close with another code or reason stays a plain
        // stream error.
        const auto why = conn->close_reason();
        return why && why->kind == tdlib::p2p::CloseReason::Kind::ApplicationClosed &&
               why->code == ClipboardReceiverHandler::kNotMemberCode &&
               why->reason == ClipboardReceiverHandler::kNotMemberReason;
    };
    auto not_a_member = [] { return error(DispatchKind::PeerRejected, "peer does not count this device as a space member"); };
    // Every step from here on asks refused_as_stranger() when it fails, since the stream error is
    // then only a symptom of the peer's close.
    auto streams = co_await conn->open_bi();
    if (!streams)
        co_return std::unexpected(refused_as_stranger()
                                      ? not_a_member()
                                      : error(DispatchKind::StreamIo, fmt::format("open_bi: {}", streams.error().to_string())));
    auto& [send, recv] = *streams;
    // A view, not a copy: `payload` is a parameter held in the coroutine frame, so the bytes
    // outlive the write.
    const std::span<const std::uint8_t> bytes = payload ? std::span<const std::uint8_t>(*payload)
                                                        : std::span<const std::uint8_t>();
    if (auto written = co_await wire::write_frame(send, header, bytes); !written)
        co_return std::unexpected(refused_as_stranger() ? not_a_member() : std::move(written.error()));
    // Ends only the sending half; the ack still comes back on `recv`.
    if (auto finished = send.finish(); !finished)
        co_return std::unexpected(refused_as_stranger() ? not_a_member()
                                                        : error(DispatchKind::StreamIo,
                                                                fmt::format("send.finish: {}", finished.error().to_string())));
    auto ack = co_await read_ack(recv, config.ack_deadline);
    // Read before the close below, so that the reason seen is the peer's and not the one this side
    // is about to set. An ack that did arrive wins over any close.
    const bool stranger = !ack && refused_as_stranger();
    // Released on every path: a connection carries one message.
    { auto released = std::move(*streams); }
    // The receiver's await_close waits for this close after it has sent its ack.
    conn->close(0, {});
    if (stranger) co_return std::unexpected(not_a_member());
    if (!ack) co_return std::unexpected(error(DispatchKind::StreamIo, fmt::format("ack read: {}", ack.error())));

    // An unknown byte and an explicit Rejected both give PeerRejected, with different texts. For
    // example 0x02 returns DuplicateIgnored, 0xFF returns "peer returned Rejected ack", and 0x03
    // returns the unknown-byte text.
    auto mapped = wire::ack_from_byte(*ack);
    if (!mapped)
        co_return std::unexpected(
            error(DispatchKind::PeerRejected, fmt::format("peer returned unknown ack byte: {}", mapped.error())));
    switch (*mapped) {
        case wire::ClipboardAck::Accepted: co_return DispatchOutcome::Accepted;
        case wire::ClipboardAck::Duplicate: co_return DispatchOutcome::DuplicateIgnored;
        case wire::ClipboardAck::Rejected: break;
    }
    co_return std::unexpected(error(DispatchKind::PeerRejected, "peer returned Rejected ack"));
}

// State shared by all runs of accept. The constructor fills the first five fields by position, so
// their order has to match its argument list.
struct ClipboardReceiverHandler::Inner {
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints;
    std::shared_ptr<td_core::ports::MemberRepositoryPort> members;
    InboundFrameSender frames;
    // Asked for each decoded frame; an empty callback counts as not ready.
    InboundReadiness readiness;
    ClipboardReceiverConfig config;
    // Two separate limiters, so a burst of strangers can't hide failing lookups or the reverse.
    // Both are initialised from `config`, which therefore has to be declared before them.
    tdlib::log::BurstWarning strangers{config.warning_interval};
    tdlib::log::BurstWarning lookup_failed{config.warning_interval};
};

namespace {

// Sends the one ack byte and ends the stream. A failure is only logged, as there is no other way
// left to tell the sender.
boost::asio::awaitable<void> emit_ack(tdlib::p2p::SendStream& send, wire::ClipboardAck ack) {
    auto span = TD_INFO_SPAN(kTarget, "emit_ack", {"ack", static_cast<std::uint64_t>(wire::to_byte(ack))});
    auto in_span = span.enter();
    const std::array<std::uint8_t, 1> byte{wire::to_byte(ack)};
    auto written = co_await send.write_all(byte);
    if (!written) {
        TD_DEBUG(kTarget, "clipboard receiver: ack write failed", {"error", written.error().to_string()});
        co_return;
    }
    if (auto finished = send.finish(); !finished)
        TD_DEBUG(kTarget, "clipboard receiver: send.finish failed", {"error", finished.error().to_string()});
}

// The sender closes the connection once it has the byte; one that does not is closed here.
boost::asio::awaitable<void> await_close(const tdlib::p2p::Connection& conn, std::chrono::milliseconds deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto closed = conn.closed();
    auto expiry = timer.async_wait(use_tuple);
    // Waiting here gives the ack time to reach the sender before this side lets go of the
    // connection. The deadline bounds how long a sender that never closes can hold the run.
    auto raced = co_await (std::move(closed) || std::move(expiry));
    if (raced.index() == 1) {
        TD_DEBUG(kTarget, "clipboard receiver: sender kept the connection open past the deadline; closing it",
                 {"deadline_ms", static_cast<std::int64_t>(deadline.count())});
        conn.close(0, {});
    }
}

}  // namespace

ClipboardReceiverHandler::ClipboardReceiverHandler(std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                                                   std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                                                   InboundFrameSender frames, InboundReadiness readiness,
                                                   ClipboardReceiverConfig config)
    : inner_(std::make_shared<Inner>(std::move(fingerprints), std::move(members), std::move(frames), std::move(readiness),
                                     config)) {}

// Handles one connection from start to end: member check, stream, frame, ack, close. Strangers and
// stalled peers are closed without an ack; once a frame was read or failed to decode, the sender
// gets an answer.
boost::asio::awaitable<void> ClipboardReceiverHandler::accept(tdlib::p2p::Connection conn) {
    // Keeps the shared state alive for this run even if the handler is destroyed meanwhile.
    auto inner = inner_;
    const auto remote = conn.remote_id();

    // Who is calling, decided by the key the connection proved, before anything is read or
    // waited for: a stranger's connection holds nothing here past this point.
    auto found = co_await find_space_member(inner->members, inner->fingerprints, remote);
    // An error means the lookup itself failed, an empty value that the peer is no member. Both
    // close with the not-member code, so a sender can't tell them apart and reports PeerRejected
    // for either.
    if (!found || !*found) {
        if (!found) {
            // admit() yields a value only when a warning is due; that value is the count of events
            // passed over since the last one.
            if (auto passed_over = inner->lookup_failed.admit())
                TD_WARN(kTarget,
                        found.error().kind == MemberLookupFailure::Kind::Fingerprint
                            ? "clipboard receiver: fingerprint derivation failed — cannot resolve peer; closing"
                            : "clipboard receiver: member_repo.list failed; treating peer as unknown and closing",
                        {"error", found.error().error}, {"failed_since_last_warning", *passed_over});
        } else if (auto passed_over = inner->strangers.admit()) {
            TD_WARN(kTarget, "clipboard receiver: connection from a peer that is not a space member; closing it",
                    {"remote", remote.to_hex()}, {"source", conn.remote_address().to_string()},
                    {"refused_since_last_warning", *passed_over});
        }
        conn.close(ClipboardReceiverHandler::kNotMemberCode, ClipboardReceiverHandler::kNotMemberReason);
        co_return;
    }
    // The published peer is the member found for the connection's key, not the origin_device_id
    // that the header claims.
    const DeviceId peer = (*found)->device_id;

    // Keep-alives hold an idle connection open, so a peer that opens nothing or stops mid-frame
    // would pin this run; the stream and the frame must come within the deadline.
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    const auto ex = co_await boost::asio::this_coro::executor;
    // A fixed point in time, shared by both timers, so the two waits don't add up. With a deadline
    // of 10 s, a stream that opens after 4 s leaves 6 s for the frame.
    const auto frame_deadline = std::chrono::steady_clock::now() + inner->config.frame_deadline;
    auto stalled = [&] {
        TD_WARN(kTarget, "clipboard receiver: no complete frame within the deadline; closing the connection",
                {"remote", remote.to_hex()}, {"deadline_ms", static_cast<std::int64_t>(inner->config.frame_deadline.count())});
        conn.close(0, {});
    };

    boost::asio::steady_timer accept_timer(ex, frame_deadline);
    auto accept = conn.accept_bi();
    auto accept_expiry = accept_timer.async_wait(use_tuple);
    auto accepted = co_await (std::move(accept) || std::move(accept_expiry));
    if (accepted.index() == 1) {
        stalled();
        co_return;
    }
    auto& streams = std::get<0>(accepted);
    if (!streams) {
        TD_WARN(kTarget, "clipboard receiver: accept_bi failed; dropping connection", {"error", streams.error().to_string()});
        // Without a stream there is nothing to write an ack on.
        co_return;
    }
    auto& [send, recv] = *streams;

    // Starts as Rejected, so only the branch that publishes the frame has to change it.
    auto ack = wire::ClipboardAck::Rejected;
    boost::asio::steady_timer read_timer(ex, frame_deadline);
    auto reading = wire::read_frame(recv);
    auto read_expiry = read_timer.async_wait(use_tuple);
    auto raced = co_await (std::move(reading) || std::move(read_expiry));


    // The read was cancelled part-way through a frame, so the run closes the connection instead of
    // answering.
    if (raced.index() == 1) {
        stalled();
        co_return;
    }
    auto& frame = std::get<0>(raced);
    // A frame that doesn't decode still gets its Rejected ack, so the sender learns of it at once
    // instead of waiting out its ack deadline.
    if (!frame) {
        TD_WARN(kTarget, "clipboard receiver: frame decode failed; sending Rejected ack", {"error", frame.error().to_string()},
                {"peer", peer.str()});
    } else if (!inner->readiness || !inner->readiness()) {
        // Taking it now would lose it while the sender counts it as delivered.
        TD_WARN(kTarget, "clipboard receiver: not ready for inbound entries (locked or nobody listening); sending Rejected ack",
                {"peer", peer.str()});
    } else {
        InboundClipboardFrame published{peer, std::move(frame->header), td_core::ports::share_bytes(std::move(frame->payload))};
        if (!inner->frames.send(std::move(published)))
            TD_DEBUG(kTarget, "clipboard receiver: no subscribers attached; inbound frame dropped", {"peer", peer.str()});
        ack = wire::ClipboardAck::Accepted;
    }
    co_await emit_ack(send, ack);
    co_await await_close(conn, inner->config.close_deadline);
}

// Returns just the sending half; the other half of the pair is dropped when this statement ends.
InboundFrameSender inbound_frame_channel() {
    return tdlib::async::broadcast::channel<InboundClipboardFrame>(kInboundFrameCapacity).first;
}

}  // namespace td_infra::network::clipboard_adapter

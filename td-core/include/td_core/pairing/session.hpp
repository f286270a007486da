#pragma once
// The pairing protocol as the use cases see it: the messages two devices exchange while pairing,
// the sessions that carry them, and the events of sessions other devices opened to this one.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td_core/identity_fingerprint.hpp"
#include "tdlib/async/mpsc.hpp"
#include "tdlib/net/source_address.hpp"

namespace td_core::pairing {

// "<first 5 bytes of this device's endpoint id as hex>:<n>", n counting every session of this run.
using SessionId = std::string;
using Bytes = std::vector<std::uint8_t>;

struct RejectReason {
    enum class Kind { InvitationMismatch, PassphraseMismatch, UserRejected, Timeout, Internal };
    Kind kind = Kind::Internal;
    std::string text;  // Internal

    friend bool operator==(const RejectReason&, const RejectReason&) = default;
};

// How the text of an `Internal` rejection begins when the sponsor checks no codes for a while
// (too many failed): the rest says why and when to try again. The joiner tells it apart by this.
inline constexpr std::string_view kFailedCodesRefusal = "too many failed invitation codes";
// How the text of a joiner's session error begins when the sponsor refused the session itself, as
// many sessions being open there as it takes: the rest says when to try again.
inline constexpr std::string_view kSessionsFullRefusal = "too many pairing sessions at the sponsor";

namespace message {

// joiner → sponsor
struct Request {
    std::string code;
    std::string device_id;
    std::string device_name;
    IdentityFingerprint identity_fingerprint;
    Bytes reserved;  // always sent empty, never read
    Bytes transport_address_blob;
    friend bool operator==(const Request&, const Request&) = default;
};

// sponsor → joiner
struct KeyslotOffer {
    std::string space_id;
    Bytes keyslot;  // the key slot's JSON text, passed through
    Bytes challenge_nonce;
    std::string session_id;  // the sponsor's id of this session, bound into the proof
    friend bool operator==(const KeyslotOffer&, const KeyslotOffer&) = default;
};

// joiner → sponsor
struct ChallengeResponse {
    Bytes proof;
    friend bool operator==(const ChallengeResponse&, const ChallengeResponse&) = default;
};

// sponsor → joiner
struct Confirm {
    std::string space_id;
    std::string sponsor_device_id;
    std::string sponsor_device_name;
    IdentityFingerprint sponsor_identity_fingerprint;
    Bytes transport_address_blob;
    friend bool operator==(const Confirm&, const Confirm&) = default;
};

// sponsor → joiner
struct Reject {
    RejectReason reason;
    friend bool operator==(const Reject&, const Reject&) = default;
};

}  // namespace message

// The alternative's position is its index on the wire.
using PairingMessage =
    std::variant<message::Request, message::KeyslotOffer, message::ChallengeResponse, message::Confirm, message::Reject>;

// "Request", "KeyslotOffer", "ChallengeResponse", "Confirm" or "Reject".
std::string_view kind_name(const PairingMessage& message);

struct PairingEvent {
    // The first message of a session another device opened. `remote_endpoint_id` is the key that
    // device proved in the connection handshake: the only trustworthy statement of who it is.
    struct Incoming {
        SessionId session;
        PairingMessage message;
        std::array<std::uint8_t, 32> remote_endpoint_id{};
    };
    struct MessageReceived {
        SessionId session;
        PairingMessage message;
    };
    // The last event of a session; no reason when the peer ended it cleanly.
    struct Closed {
        SessionId session;
        std::optional<std::string> reason;
    };
    std::variant<Incoming, MessageReceived, Closed> value;
};

struct PairingSessionError {
    enum class Kind { NotFound, AlreadyClosed, Internal };
    Kind kind = Kind::Internal;
    std::string detail;  // NotFound: the session id; Internal: the text

    // "pairing session not found: {}", "pairing session already closed", "internal session error: {}".
    std::string to_string() const;
    friend bool operator==(const PairingSessionError&, const PairingSessionError&) = default;
};

struct DialByInvitationError {
    // The joiner handshake maps these by position.
    enum class Kind { InvitationNotFound, InvitationExpired, SponsorUnreachable, RendezvousUnavailable, Internal };
    Kind kind = Kind::Internal;
    std::string detail;  // Internal; RendezvousUnavailable: why, when the service said

    std::string to_string() const;
    friend bool operator==(const DialByInvitationError&, const DialByInvitationError&) = default;
};

// A connection's source address as limits count it.
using SourceAddress = tdlib::net::SourceAddress;

// Where a pairing connection came from, as the failed-code limits count it.
struct PairingSource {
    // Its source by the admission rule (for a connection a relay handed over, by the address the
    // relay saw its dialler come from); none where the relay did not say: the connection's address
    // is then the relay's and shared by all its diallers (the relay bounds them by their own addresses).
    std::optional<SourceAddress> address;
    // An IPv6 source off-link: the /56 and the /48 it lies in (the bytes past them zero), none otherwise.
    std::optional<SourceAddress> within56;
    std::optional<SourceAddress> within48;
    // Where many addresses stand behind one key with a share of its own: an IPv6 source on a
    // network this machine is attached to by its /64 (one host may take any address there), and
    // a connection a relay handed over by the relay's address, where the relay did not say where
    // its dialler came from.
    std::optional<SourceAddress> shared;
    friend bool operator==(const PairingSource&, const PairingSource&) = default;
};

class PairingTransportPort {
public:
    virtual ~PairingTransportPort() = default;
    // Resolves the code, connects to the sponsor and opens the session's stream.
    virtual boost::asio::awaitable<std::expected<SessionId, DialByInvitationError>> dial_by_invitation(
        std::string code) = 0;
    virtual boost::asio::awaitable<std::expected<void, PairingSessionError>> send(SessionId session,
                                                                                   PairingMessage message) = 0;
    // The next message; nothing when the peer ended its side cleanly between messages.
    virtual boost::asio::awaitable<std::expected<std::optional<PairingMessage>, PairingSessionError>> recv_next(
        SessionId session) = 0;
    // Removes the session and ends this side of its stream; succeeds for unknown ids too.
    virtual boost::asio::awaitable<std::expected<void, PairingSessionError>> close(SessionId session,
                                                                                    std::string reason) = 0;
    // This device's current dial address in compact form.
    virtual boost::asio::awaitable<std::optional<Bytes>> local_address_blob() = 0;
    // The endpoint id the peer of `session` proved in its connection handshake; none for an
    // unknown session. What the peer's messages claim about itself is checked against this.
    virtual std::optional<std::array<std::uint8_t, 32>> remote_of(const SessionId& session) const = 0;
    // Where the connection of `session` came from, as limits count it; none for an unknown session.
    virtual std::optional<PairingSource> source_of(const SessionId& session) const = 0;
    // The peer of `session` sent a valid code: it is no stranger now, and no newcomer takes its place.
    virtual void mark_proven(const SessionId& session) = 0;
    // The endpoint id a dial address in compact form names, or why it cannot be read.
    virtual std::expected<std::array<std::uint8_t, 32>, std::string> endpoint_id_of_address(
        std::span<const std::uint8_t> address_blob) const = 0;
};

struct PairingSubscribeError {
    std::string detail;
    std::string to_string() const { return detail; }
};

using PairingEventReceiver = tdlib::async::mpsc::Receiver<PairingEvent>;

class PairingEventSource {
public:
    virtual ~PairingEventSource() = default;
    // A new receiver of the events of accepted sessions; it replaces the previous subscriber.
    virtual boost::asio::awaitable<std::expected<PairingEventReceiver, PairingSubscribeError>> subscribe() = 0;
};

}  // namespace td_core::pairing

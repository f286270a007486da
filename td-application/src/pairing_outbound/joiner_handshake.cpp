/*
 * Runs the joining device's side of pairing over one transport session. handshake() dials the
 * sponsor by invitation code, hands the open session to run_session() and closes it whichever
 * outcome is returned. Inside, the order is fixed: send the request, receive a keyslot offer,
 * derive the master key from it and the passphrase, send a proof, then await the confirmation and
 * check the sponsor's claimed identity against the connection. The free functions turn port errors
 * and rejections into JoinerPairingError, and the last two build member and trust records from the
 * outcome.
 */
#include "td_application/pairing_outbound/joiner_handshake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <utility>

#include "td_core/pairing/invitation.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_application::pairing_outbound {
namespace {

constexpr const char* kTarget = "td_application::pairing_outbound::joiner_handshake";

namespace msg = td_core::pairing::message;
using td_core::pairing::PairingMessage;
using td_core::pairing::SessionId;
using JK = JoinerPairingError::Kind;

JoinerPairingError internal(std::string text) { return {JK::Internal, std::move(text)}; }

}  // namespace

namespace joiner_handshake {

// Copies the nonce into a fixed array. The length test has to come first because std::copy does
// not check the destination: 33 bytes would write past the array, and 31 would leave a trailing
// zero that the sponsor never sent.
std::expected<std::array<std::uint8_t, 32>, JoinerPairingError> parse_challenge_nonce(
    const td_core::pairing::Bytes& bytes) {
    if (bytes.size() != 32)
        return std::unexpected(
            internal(fmt::format("challenge nonce wire length invalid: expected 32 bytes, got {}", bytes.size())));
    std::array<std::uint8_t, 32> nonce{};
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    return nonce;
}

// A wrong passphrase and corrupted key material keep their own kinds so that a caller can tell
// them apart. Other failures become Internal, with the failing step prefixed to the text.
JoinerPairingError map_derive_master_key_error(const td_core::SpaceAccessError& error) {
    using SK = td_core::SpaceAccessError::Kind;
    if (error.kind == SK::WrongPassphrase) return {JK::WrongPassphrase, {}};
    if (error.kind == SK::KeyMaterialCorrupted) return {JK::KeyMaterialCorrupted, {}};
    return internal("derive_master_key_for_proof: " + error.to_string());
}

// Serves failed sends as well as failed receives. Only an Internal error keeps its detail; the
// other kinds all become ConnectionLost with no text.
JoinerPairingError map_recv_result(const td_core::pairing::PairingSessionError& error) {
    if (error.kind == td_core::pairing::PairingSessionError::Kind::Internal) return internal(error.detail);
    return {JK::ConnectionLost, {}};
}

// Translates the sponsor's refusal into the joiner's terms. Internal leaves the switch and becomes
// SponsorInternal, the one result here that carries the sponsor's text, which keeps it distinct
// from an Internal error raised on this device.
JoinerPairingError map_reject_reason(const td_core::pairing::RejectReason& reason) {
    using RK = td_core::pairing::RejectReason::Kind;
    switch (reason.kind) {
        case RK::InvitationMismatch: return {JK::UnknownInvitationCode, {}};
        case RK::PassphraseMismatch: return {JK::WrongPassphrase, {}};
        case RK::UserRejected: return {JK::SponsorRejected, {}};
        case RK::Timeout: return {JK::SponsorTimeout, {}};
        case RK::Internal: break;
    }
    return {JK::SponsorInternal, reason.text};
}

// Dial failures that have a kind of their own are passed on as such; Internal leaves the switch
// and keeps its detail.
JoinerPairingError map_dial_error(const td_core::pairing::DialByInvitationError& error) {
    using DK = td_core::pairing::DialByInvitationError::Kind;
    switch (error.kind) {
        case DK::InvitationNotFound: return {JK::InvitationNotFound, {}};
        case DK::InvitationExpired: return {JK::InvitationExpired, {}};
        case DK::SponsorUnreachable: return {JK::SponsorUnreachable, {}};
        // The service's own refusal (its cause and when to retry) travels in the detail.
        case DK::RendezvousUnavailable: return {JK::InvitationServiceUnavailable, error.detail};
        case DK::Internal: break;
    }
    return internal(error.detail);
}

// Compares what the peer says about itself with the endpoint its connection proved. The
// fingerprint is derived again from that endpoint and must match the claimed one. A claimed
// address, if there is one, must name the same endpoint. The error is plain text for the caller to
// wrap.
std::expected<void, std::string> check_claimed_identity(const td_core::pairing::PairingTransportPort& transport,
                                                        const td_core::IdentityFingerprintPort& fingerprints,
                                                        const SessionId& session,
                                                        const td_core::IdentityFingerprint& claimed_fingerprint,
                                                        const td_core::pairing::Bytes& claimed_address) {
    const auto proven = transport.remote_of(session);
    if (!proven) return std::unexpected("pairing session has no proven remote endpoint");
    auto derived = fingerprints.derive_fingerprint(*proven);
    if (!derived) return std::unexpected(derived.error());
    if (!td_core::IdentityFingerprint::matches(derived->as_str(), claimed_fingerprint.as_str()))
        return std::unexpected("claimed identity fingerprint is not the connection's proven key");
    // An address is optional: an empty one passes, because the fingerprint has already tied the
    // claim to the connection.
    if (claimed_address.empty()) return {};
    auto named = transport.endpoint_id_of_address(claimed_address);
    if (!named) return std::unexpected("claimed transport address unreadable: " + named.error());
    if (*named != *proven) return std::unexpected("claimed transport address names another endpoint");
    return {};
}

}  // namespace joiner_handshake

JoinerHandshake::JoinerHandshake(std::shared_ptr<td_core::pairing::PairingTransportPort> transport,
                                 std::shared_ptr<td_core::SpaceAccessPort> space_access,
                                 std::shared_ptr<td_core::ProofPort> proof,
                                 std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity,
                                 std::shared_ptr<td_core::ports::DeviceIdPort> device_identity,
                                 std::shared_ptr<td_core::SettingsPort> settings,
                                 std::shared_ptr<const td_core::IdentityFingerprintPort> fingerprints,
                                 std::chrono::milliseconds recv_ttl)
    : transport_(std::move(transport)),
      space_access_(std::move(space_access)),
      proof_(std::move(proof)),
      local_identity_(std::move(local_identity)),
      device_identity_(std::move(device_identity)),
      settings_(std::move(settings)),
      fingerprints_(std::move(fingerprints)),
      recv_ttl_(recv_ttl) {}

// Waits for one message, for at most recv_ttl_. The limit starts afresh on each call, so with 30
// seconds the two waits in run_session() may take up to 60 together; dialling and sending are not
// covered by it.
boost::asio::awaitable<std::expected<PairingMessage, JoinerPairingError>> JoinerHandshake::recv_with_ttl(
    const SessionId& session) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto receive = transport_->recv_next(session);
    auto expiry = tdlib::async::sleep(recv_ttl_);
    // The operator runs both and cancels the loser. Index 0 is the receive and index 1 the timer,
    // following the order of the operands.
    auto raced = co_await (std::move(receive) || std::move(expiry));
    if (raced.index() == 1) {
        TD_WARN(kTarget, "recv_with_ttl exceeded; aborting handshake", {"session", session},
                {"ttl_ms", static_cast<std::int64_t>(recv_ttl_.count())});
        co_return std::unexpected(JoinerPairingError{JK::HandshakeTimeout, {}});
    }
    // Three layers are peeled off here: the variant's receive result, then its error, then an
    // optional message. An empty optional means that no message came, which is reported as a lost
    // connection.
    auto& got = std::get<0>(raced);
    if (!got) co_return std::unexpected(joiner_handshake::map_recv_result(got.error()));
    if (!*got) co_return std::unexpected(JoinerPairingError{JK::ConnectionLost, {}});
    co_return std::move(**got);
}

// Owns the session's lifetime. A failed dial returns before there is a session to close; after
// that, the protocol lives in run_session() so that its many early returns all come back to the
// single close below.
boost::asio::awaitable<std::expected<JoinerHandshakeOutcome, JoinerPairingError>> JoinerHandshake::handshake(
    std::string code, std::string passphrase, KeyMaterialReplaced on_key_replaced) {
    // Logs a tag made from the invitation code in place of the code itself.
    auto span = TD_INFO_SPAN(kTarget, "handshake", {"code", td_core::pairing::invitation_code_log_tag(code)});
    auto in_span = span.enter();
    auto dialled = co_await transport_->dial_by_invitation(code);
    if (!dialled) co_return std::unexpected(joiner_handshake::map_dial_error(dialled.error()));
    const SessionId session = std::move(*dialled);
    TD_INFO(kTarget, "pairing session dialled", {"session", session});

    auto outcome = co_await run_session(session, std::move(code), std::move(passphrase), on_key_replaced);
    // The reason is built before the close and handed to the transport with it. The result of
    // closing is ignored, so a failed close does not turn a finished handshake into an error.
    const std::string reason =
        outcome ? std::string("handshake completed") : "handshake aborted: " + outcome.error().to_string();
    (void)co_await transport_->close(session, reason);
    co_return outcome;
}

// Carries out the protocol on an open session and leaves closing it to handshake(). Each step
// returns on its first failure, so nothing later is sent.
boost::asio::awaitable<std::expected<JoinerHandshakeOutcome, JoinerPairingError>> JoinerHandshake::run_session(
    const SessionId& session, std::string code, std::string passphrase, const KeyMaterialReplaced& on_key_replaced) {
    auto fingerprint = co_await local_identity_->ensure();
    if (!fingerprint) co_return std::unexpected(internal("local_identity.ensure: " + fingerprint.error().to_string()));
    const std::string device_id = device_identity_->device_id().str();
    auto settings = co_await settings_->load();
    if (!settings) co_return std::unexpected(internal("settings.load: " + settings.error().to_string()));
    // The name is checked before the request goes out, so a device without one sends the sponsor
    // nothing. Trimming serves the test alone: a name of only spaces is refused, while " desk " is
    // sent with its spaces.
    const auto& name = settings->general.device_name;
    if (!name || tdlib::text::trim(*name).empty())
        co_return std::unexpected(JoinerPairingError{JK::DeviceNameRequired, {}});
    // A failure here is tolerated: the request then carries an empty address instead of ending the
    // handshake.
    auto own_address = co_await transport_->local_address_blob();

    // Messages are named values (HACKING.md).
    PairingMessage request = msg::Request{std::move(code), device_id, *name, *fingerprint, {},
                                          own_address.value_or(td_core::pairing::Bytes{})};
    if (auto sent = co_await transport_->send(session, std::move(request)); !sent)
        co_return std::unexpected(joiner_handshake::map_recv_result(sent.error()));
    TD_DEBUG(kTarget, "JoinerRequest sent; awaiting KeyslotOffer", {"session", session});

    // The sponsor may answer with an offer or a Reject. A message of another kind breaks the
    // protocol order and becomes an Internal error that names the kind received.
    auto first = co_await recv_with_ttl(session);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (auto* reject = std::get_if<msg::Reject>(&*first))
        co_return std::unexpected(joiner_handshake::map_reject_reason(reject->reason));
    auto* offer = std::get_if<msg::KeyslotOffer>(&*first);
    if (!offer) co_return std::unexpected(internal(fmt::format("expected KeyslotOffer, got {}", td_core::pairing::kind_name(*first))));
    TD_DEBUG(kTarget, "KeyslotOffer received", {"session", session}, {"space_id", offer->space_id});

    // Checked before the key derivation, so a malformed offer fails without touching the space's
    // key material.
    auto nonce = joiner_handshake::parse_challenge_nonce(offer->challenge_nonce);
    if (!nonce) co_return std::unexpected(std::move(nonce.error()));

    td_core::SponsorJoinOffer join_offer;
    join_offer.space_id = td_core::SpaceId(offer->space_id);
    join_offer.keyslot_blob = offer->keyslot;
    auto master = co_await space_access_->derive_master_key_for_proof(std::move(join_offer), std::move(passphrase));
    if (!master) co_return std::unexpected(joiner_handshake::map_derive_master_key_error(master.error()));
    TD_DEBUG(kTarget, "master key derived from sponsor offer", {"session", session});
    // The callback is awaited once derivation has succeeded and before the proof is sent. A later
    // rejection, timeout or identity mismatch therefore reaches the caller after this notice has
    // already been given, and whoever handles the failure must allow for that.
    if (on_key_replaced) {
        auto told = on_key_replaced(offer->space_id);  // named (HACKING.md)
        co_await std::move(told);
    }

    // The sponsor's own session id is what its check binds the proof to.
    auto proof = co_await proof_->build_proof(offer->session_id, offer->space_id, *nonce, *master);
    PairingMessage response = msg::ChallengeResponse{std::move(proof.hmac)};
    if (auto sent = co_await transport_->send(session, std::move(response)); !sent)
        co_return std::unexpected(joiner_handshake::map_recv_result(sent.error()));
    TD_DEBUG(kTarget, "ChallengeResponse sent; awaiting Confirm/Reject", {"session", session});

    // The second wait has a full time limit of its own. Only a Confirm leads on to the identity
    // check; a Reject here is mapped in the same way as one before the offer.
    auto verdict = co_await recv_with_ttl(session);
    if (!verdict) co_return std::unexpected(std::move(verdict.error()));
    if (auto* reject = std::get_if<msg::Reject>(&*verdict))
        co_return std::unexpected(joiner_handshake::map_reject_reason(reject->reason));
    auto* confirm = std::get_if<msg::Confirm>(&*verdict);
    if (!confirm) co_return std::unexpected(internal(fmt::format("expected Confirm, got {}", td_core::pairing::kind_name(*verdict))));
    // The sponsor is who its connection proved, not who its message says.
    if (auto bound = joiner_handshake::check_claimed_identity(*transport_, *fingerprints_, session,
                                                              confirm->sponsor_identity_fingerprint,
                                                              confirm->transport_address_blob);
        !bound) {
        TD_WARN(kTarget, "sponsor Confirm does not match the connection's proven identity", {"session", session},
                {"error", bound.error()});
        co_return std::unexpected(internal("sponsor identity mismatch: " + bound.error()));
    }
    TD_INFO(kTarget, "Confirm received; handshake surface complete", {"session", session},
            {"sponsor_device_id", confirm->sponsor_device_id}, {"space_id", confirm->space_id});
    // Reached only after the identity check, so the sponsor fingerprint stored here is one that
    // matched the connection. The address may still be empty. The local fingerprint can be moved
    // now because the request took a copy.
    co_return JoinerHandshakeOutcome{
        .sponsor_device_id = std::move(confirm->sponsor_device_id),
        .sponsor_device_name = std::move(confirm->sponsor_device_name),
        .sponsor_identity_fingerprint = std::move(confirm->sponsor_identity_fingerprint),
        .space_id = std::move(confirm->space_id),
        .local_device_id = device_id,
        .local_identity_fingerprint = std::move(*fingerprint),
        .transport_address_blob = std::move(confirm->transport_address_blob),
    };
}

// Turns the outcome into a member row for the sponsor, with default sync preferences and the
// caller's time as the joining time.
td_core::SpaceMember sponsor_member(const JoinerHandshakeOutcome& outcome, const tdlib::time::UtcDateTime& now) {
    return td_core::SpaceMember{
        .device_id = td_core::DeviceId(outcome.sponsor_device_id),
        .device_name = outcome.sponsor_device_name,
        .identity_fingerprint = outcome.sponsor_identity_fingerprint,
        .joined_at = now,
        .sync_preferences = td_core::MemberSyncPreferences{},
    };
}

// Records trust in the sponsor's fingerprint as seen from this device, which is why both device
// ids are needed.
td_core::TrustedPeer sponsor_trust(const JoinerHandshakeOutcome& outcome, const tdlib::time::UtcDateTime& now) {
    return td_core::TrustedPeer{
        .peer_device_id = td_core::DeviceId(outcome.sponsor_device_id),
        .local_device_id = td_core::DeviceId(outcome.local_device_id),
        .peer_fingerprint = outcome.sponsor_identity_fingerprint,
        .trusted_at = now,
    };
}

}  // namespace td_application::pairing_outbound

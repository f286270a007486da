/*
 * Runs the sponsor's side of pairing, step by step for each session. A Request is checked against
 * the connection's identity, the failed-code limits and the invitation, then answered with a key
 * slot offer while the joiner's details are parked. A ChallengeResponse takes those details out
 * again, has the proof verified, stores the joiner as member and trusted peer, and sends Confirm.
 * The response, the time limit and the closing of the session all remove the parked entry through
 * take_parked(), so just one of them can act on it.
 */
#include "td_application/pairing_inbound/sponsor_handshake.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <utility>

#include "td_application/pairing_outbound/joiner_handshake.hpp"
#include "td_core/ids.hpp"
#include "td_core/test_stop_point.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_application::pairing_inbound {
namespace {

constexpr const char* kTarget = "td_application::pairing_inbound::sponsor_handshake";

namespace msg = td_core::pairing::message;
using td_core::pairing::PairingEvent;
using td_core::pairing::PairingMessage;
using td_core::pairing::RejectReason;
using td_core::pairing::SessionId;
using RK = RejectReason::Kind;
using pairing_invitation::PairingInvitationStatus;

// The text does not stay on this device: reject() sends it to the joiner inside the Reject message
// and also puts it into the close reason.
RejectReason internal(std::string text) { return {RK::Internal, std::move(text)}; }

std::int64_t ms(std::chrono::milliseconds d) { return static_cast<std::int64_t>(d.count()); }

}  // namespace

// Only Internal carries its text into the result. The switch has no default, so a compiler can
// point out a kind that was added but not handled here.
std::string reject_reason_debug(const RejectReason& reason) {
    switch (reason.kind) {
        case RK::InvitationMismatch: return "InvitationMismatch";
        case RK::PassphraseMismatch: return "PassphraseMismatch";
        case RK::UserRejected: return "UserRejected";
        case RK::Timeout: return "Timeout";
        case RK::Internal: break;
    }
    return "Internal(" + td_core::debug_quoted(reason.text) + ")";
}

// The two use cases are built from ports_, not from the parameter, which has been moved from by
// then. Members are initialised in the order of their declaration, so ports_ has to be declared
// before them.
SponsorHandshake::SponsorHandshake(PairingPorts ports, CompletionSender completions, std::chrono::milliseconds ttl,
                                   FailedCodeLimits failed_codes)
    : ports_(std::move(ports)),
      completions_(std::move(completions)),
      ttl_(ttl),
      admit_member_(ports_.members),
      trust_peer_(ports_.trusted_peers),
      failed_codes_(failed_codes) {}

// The result of the send is dropped, so the handshake goes on the same whether or not the notice
// reached a listener.
void SponsorHandshake::publish(PairingCompletionNotice notice) const { (void)completions_.send(std::move(notice)); }

void SponsorHandshake::broadcast_failure_notice(std::string reason) const {
    // The namespace is spelled out because the bare name would find this member function instead
    // of the free one.
    pairing_inbound::broadcast_failure_notice(completions_, std::move(reason));
}

void broadcast_failure_notice(const CompletionSender& completions, std::string reason) {
    (void)completions.send(PairingCompletionNotice{PairingCompletionNotice::PairingFailed{std::move(reason)}});
}

// A snapshot of the handshakes that have an entry parked; it may be out of date as soon as the
// lock is released.
boost::asio::awaitable<std::size_t> SponsorHandshake::parked_count() {
    auto guard = co_await parked_mu_.lock();
    co_return parked_.size();
}

// Finds, moves out and erases the entry under one lock, so of several callers for a session one
// gets it and the others get nothing. Holding the entry is what entitles a caller to finish or
// time out the handshake, so a new path that ends a handshake should go through here too.
boost::asio::awaitable<std::optional<ParkedHandshake>> SponsorHandshake::take_parked(const SessionId& session) {
    auto guard = co_await parked_mu_.lock();
    auto it = parked_.find(session);
    if (it == parked_.end()) co_return std::nullopt;
    auto parked = std::move(it->second);
    parked_.erase(it);
    co_return parked;
}

// Returns once the step for the event has run to its end, which is what lets the event loop take
// events strictly in turn. Whatever is neither Incoming nor MessageReceived is read as Closed, and
// std::get would throw for another alternative, so a new event kind needs its own branch.
boost::asio::awaitable<void> SponsorHandshake::handle_event(PairingEvent event) {
    if (auto* incoming = std::get_if<PairingEvent::Incoming>(&event.value)) {
        co_await on_request(incoming->session, std::move(incoming->message));
    } else if (auto* received = std::get_if<PairingEvent::MessageReceived>(&event.value)) {
        co_await on_message(received->session, std::move(received->message));
    } else {
        auto& closed = std::get<PairingEvent::Closed>(event.value);
        co_await on_closed(closed.session, std::move(closed.reason));
    }
}

// Builds the close reason first, because the reason is moved into the message on the next line.
// The session is closed even if the Reject could not be delivered.
boost::asio::awaitable<void> SponsorHandshake::reject(const SessionId& session, RejectReason reason) {
    const std::string close_reason = "reject: " + reject_reason_debug(reason);
    PairingMessage message = msg::Reject{std::move(reason)};
    if (auto sent = co_await ports_.transport->send(session, std::move(message)); !sent)
        TD_WARN(kTarget, "failed to deliver Reject; closing anyway", {"session", session},
                {"error", sent.error().to_string()});
    (void)co_await ports_.transport->close(session, close_reason);
}

// Removes the parked entry before anything is sent, so the time limit finds nothing and cannot
// send a second Reject while this one is under way. Having no entry is fine, as when the very
// first message is refused.
boost::asio::awaitable<void> SponsorHandshake::reject_and_release(const SessionId& session, RejectReason reason) {
    auto released = co_await take_parked(session);
    (void)released;
    co_await reject(session, std::move(reason));
}

// Gives the caller a pass to hold for as long as the space must not change. An empty result means
// that the joiner has been rejected and the failure broadcast already, so the caller has only to
// return.
boost::asio::awaitable<std::optional<td_core::SpaceSwitchPause::Pass>> SponsorHandshake::pass_or_decline(
    const SessionId& session) {
    auto pass = td_core::SpaceSwitchPause::enter(ports_.switch_pause);
    if (pass) co_return std::move(pass);
    // The joiner would be left alone in a space this device no longer holds; it may ask again once
    // the switch has ended.
    TD_WARN(kTarget, "this device is switching spaces; declining the joiner", {"session", session});
    RejectReason why{RK::UserRejected, {}};
    co_await reject_and_release(session, std::move(why));
    broadcast_failure_notice("joiner declined: this device is switching spaces");
    co_return std::nullopt;
}

// Handles a session's first message, up to the key slot offer. The checks on shape, identity,
// clock and failed-code limits all come before the holder is asked for the invitation, so a
// request refused by one of them does not touch it.
boost::asio::awaitable<void> SponsorHandshake::on_request(const SessionId& session, PairingMessage message) {
    auto* request = std::get_if<msg::Request>(&message);
    if (!request) {
        // malformed_ decides whether this warning is written and, if so, how many events went by
        // since the last one. The rejection below does not depend on it.
        if (auto passed_over = malformed_.admit())
            TD_WARN(kTarget, "first pairing message was not Request; rejecting session", {"session", session},
                    {"variant", std::string(td_core::pairing::kind_name(message))}, {"malformed_since_last_warning", *passed_over});
        RejectReason why = internal("expected Request as first pairing message");
        co_await reject_and_release(session, std::move(why));
        co_return;
    }
    // Log lines carry this tag in place of the code itself.
    const std::string code_tag = td_core::pairing::invitation_code_log_tag(request->code);

    // Who the joiner is comes from its connection; its message only repeats it.
    if (auto bound = pairing_outbound::joiner_handshake::check_claimed_identity(
            *ports_.transport, *ports_.fingerprints, session, request->identity_fingerprint,
            request->transport_address_blob);
        !bound) {
        if (auto passed_over = malformed_.admit())
            TD_WARN(kTarget, "inbound pairing request does not match the connection's proven identity; rejecting",
                    {"session", session}, {"code", code_tag}, {"error", bound.error()},
                    {"malformed_since_last_warning", *passed_over});
        RejectReason why = internal("joiner identity mismatch: " + bound.error());
        co_await reject_and_release(session, std::move(why));
        co_return;
    }

    // Read once, so that the expiry check further down uses the same instant that was found to be
    // in range here.
    const std::int64_t now_ms = ports_.clock->now_ms();
    const auto now = tdlib::time::UtcDateTime::from_unix_millis(now_ms);
    if (!now) {
        TD_WARN(kTarget, "ClockPort returned out-of-range timestamp; treating inbound as internal", {"session", session},
                {"now_ms", now_ms});
        RejectReason why = internal("sponsor clock out of range");
        co_await reject_and_release(session, std::move(why));
        co_return;
    }

    // Checked once per connection (its first message), and not at all past the failed-code limits.
    const auto remote = ports_.transport->remote_of(session).value_or(FailedCodeLimiter::Remote{});
    // With no known source its keys are empty and the limiter skips them. An unknown remote still
    // counts as a key, so sessions without one share a single tally.
    const auto source = ports_.transport->source_of(session).value_or(FailedCodeLimiter::Source{});
    // A refused request never reaches the holder and is not counted as a failure itself, so asking
    // again during the wait does not make the wait longer.
    if (auto admitted = failed_codes_.admit(remote, source); admitted.refused_by != FailedCodeLimiter::Decision::Limit::None) {
        if (admitted.warn)
            TD_WARN(kTarget, "too many failed invitation codes; refusing codes for a while", {"session", session},
                    {"limit", std::string(limit_name(admitted.refused_by))}, {"retry_after_ms", ms(admitted.retry_after)},
                    {"refused_since_last_warning", *admitted.warn});
        // The joiner's redeem answers with this text: why, and when to try again.
        RejectReason why = internal(refusal_text(admitted));
        co_await reject_and_release(session, std::move(why));
        co_return;
    }
    auto invitation = co_await ports_.holder->take(request->code);
    std::optional<std::string> broken;
    if (!invitation) {
        // Only a code the holder does not know counts towards the limits. Expired invitations,
        // identity mismatches and malformed messages do not.
        failed_codes_.failed(remote, source);
        if (auto passed_over = unknown_codes_.admit())
            TD_WARN(kTarget, "inbound pairing request for unknown code; rejecting", {"session", session}, {"code", code_tag},
                    {"failed_since_last_warning", *passed_over});
        RejectReason why = RejectReason{RK::InvitationMismatch, {}};
        co_await reject_and_release(session, std::move(why));
        co_return;
    }
    // The status is looked at before the expiry, so a non-pending invitation is reported as a
    // broken invariant even if it has expired as well. The expiry instant itself is already too
    // late: an invitation that expires at 12:00:00 is refused at 12:00:00.
    if (invitation->status != PairingInvitationStatus::Pending) {
        broken = "holder stored a non-pending aggregate \u2014 insert/issue invariant broken";
    } else if (*now >= invitation->expires_at) {
        TD_WARN(kTarget, "inbound pairing request after invitation expired; rejecting", {"session", session},
                {"code", code_tag});
        // The same answer as for an unknown code, so the joiner cannot tell the two apart. The
        // notice broadcast on this device does name the expiry.
        RejectReason why = RejectReason{RK::InvitationMismatch, {}};
        co_await reject_and_release(session, std::move(why));
        broadcast_failure_notice("invitation expired before joiner request arrived");
        co_return;
    } else if (invitation->code != request->code) {
        broken = "holder key mismatches aggregate code \u2014 holder invariant broken";
    }
    // Both broken invariants end here: the joiner gets Internal with the text, and local listeners
    // get a failure notice.
    if (broken) {
        TD_WARN(kTarget, "holder invariant broken on inbound pairing request; rejecting", {"session", session},
                {"code", code_tag}, {"error", *broken});
        RejectReason why = internal(*broken);
        co_await reject_and_release(session, std::move(why));
        broadcast_failure_notice("invitation holder invariant violated: " + *broken);
        co_return;
    }
    invitation->status = PairingInvitationStatus::Accepted;
    // Reached only after the code has passed every check above; a rejected session must not be
    // marked.
    ports_.transport->mark_proven(session);
    TD_INFO(kTarget, "accepted joiner request for pending invitation", {"session", session}, {"code", code_tag},
            {"joiner_device_id", request->device_id});

    // Used up at the service whatever happens next; its answer never stops the handshake.
    auto consumed = co_await ports_.rendezvous->consume_invitation(request->code);
    using CK = td_core::pairing::InvitationConsumeError::Kind;
    // No branch here returns. NotFound and Expired mean that the service no longer offers the
    // code, which is the state wanted, so they are logged at debug level only.
    if (consumed) {
        TD_DEBUG(kTarget, "rendezvous consume acknowledged", {"code", code_tag});
    } else if (consumed.error().kind == CK::NotFound || consumed.error().kind == CK::Expired) {
        TD_DEBUG(kTarget, "rendezvous entry already terminal on consume (benign)", {"code", code_tag});
    } else {
        TD_WARN(kTarget, "rendezvous consume failed; local handshake proceeds regardless", {"code", code_tag},
                {"error", consumed.error().to_string()});
    }

    // The space named and the key slot offered are of one space: no switch replaces them meanwhile.
    auto pass = co_await pass_or_decline(session);
    // pass lives until this function returns, so it covers reading the space id, preparing the
    // offer and sending it. It is not kept while waiting for the joiner; on_message() asks for a
    // new one.
    if (!pass) co_return;
    std::string space_id;
    auto status = co_await ports_.setup_status->get_status();
    if (!status) {
        TD_WARN(kTarget, "setup_status.get_status failed; falling back to fresh SpaceId", {"session", session},
                {"error", status.error().to_string()});
    } else if (!status->space_id) {
        TD_WARN(kTarget,
                "SetupStatus.space_id missing; falling back to fresh UUID \u2014 joiner will adopt this id, which won't "
                "match a legacy sponsor's original",
                {"session", session});
    } else {
        space_id = *status->space_id;
    }
    // One fallback for three cases: the status could not be read, it has no space id, or the id is
    // empty. The id settled here is parked with the session, so the offer, the proof and Confirm
    // all name the same space.
    if (space_id.empty()) space_id = td_core::new_random_id();

    // The sponsor has no passphrase here: an offer needs a space that exists already.
    td_core::SpaceId offered_space(space_id);
    std::string no_passphrase;
    auto offer = co_await ports_.space_access->prepare_join_offer(std::move(offered_space), std::move(no_passphrase));
    if (!offer) {
        TD_WARN(kTarget, "prepare_join_offer failed; rejecting inbound pairing", {"session", session},
                {"error", offer.error().to_string()});
        RejectReason why = internal("prepare_join_offer: " + offer.error().to_string());
        co_await reject(session, std::move(why));
        co_return;
    }

    {
        // Parked before the offer is sent, so that a response finds its entry however fast it
        // comes. The nonce is copied because the message below needs it too.
        ParkedHandshake parked{
            .session_id = session,
            .space_id = space_id,
            .joiner_device_id = request->device_id,
            .joiner_device_name = request->device_name,
            .joiner_identity_fingerprint = request->identity_fingerprint,
            .joiner_transport_address_blob = request->transport_address_blob,
            .challenge_nonce = offer->challenge_nonce,
        };
        // The surrounding block releases this lock before the send. If the send fails,
        // take_parked() locks the same mutex again, which would wait forever if it were still held
        // here. A further Request on the same session replaces the entry of the one before.
        auto guard = co_await parked_mu_.lock();
        parked_.insert_or_assign(session, std::move(parked));
    }

    PairingMessage keyslot_offer = msg::KeyslotOffer{
        space_id, std::move(offer->keyslot_blob),
        td_core::pairing::Bytes(offer->challenge_nonce.begin(), offer->challenge_nonce.end()), session};
    if (auto sent = co_await ports_.transport->send(session, std::move(keyslot_offer)); !sent) {
        TD_WARN(kTarget, "KeyslotOffer send failed; dropping ctx and closing", {"session", session},
                {"error", sent.error().to_string()});
        // The time limit has not been started yet, so the entry is removed by hand. No Reject is
        // tried on a session that has just failed to send.
        auto dropped = co_await take_parked(session);
        (void)dropped;
        const std::string close_reason = "KeyslotOffer send failed";
        (void)co_await ports_.transport->close(session, close_reason);
        co_return;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    // Started after the send, so the joiner's time runs from the offer and not from its request.
    // The weak pointer keeps a waiting timer from holding the whole handshake object alive.
    tdlib::async::spawn(executor, expire_after(weak_from_this(), session, ttl_));
    TD_DEBUG(kTarget, "KeyslotOffer sent; awaiting ChallengeResponse", {"session", session}, {"ttl_ms", ms(ttl_)});
}

// Takes the session by value because the caller's reference may be gone when the sleep ends. The
// timer is not cancelled when a handshake finishes; it wakes, finds no parked entry and returns.
// Once locked, self keeps the object alive through the Reject.
boost::asio::awaitable<void> SponsorHandshake::expire_after(std::weak_ptr<SponsorHandshake> weak, SessionId session,
                                                            std::chrono::milliseconds ttl) {
    co_await tdlib::async::sleep(ttl);
    auto self = weak.lock();
    if (!self) co_return;
    auto expired = co_await self->take_parked(session);
    if (!expired) co_return;
    TD_WARN(kTarget, "handshake TTL expired; rejecting joiner with Timeout", {"session", session}, {"ttl_ms", ms(ttl)});
    RejectReason why{RK::Timeout, {}};
    co_await self->reject(session, std::move(why));
}

boost::asio::awaitable<void> SponsorHandshake::on_message(const SessionId& session, PairingMessage message) {
    // Read ahead before the session was rejected or finished: nothing to answer, nothing to warn about.
    if (!ports_.transport->remote_of(session)) {
        TD_DEBUG(kTarget, "message for a closed pairing session; ignored", {"session", session},
                 {"variant", std::string(td_core::pairing::kind_name(message))});
        co_return;
    }
    auto* response = std::get_if<msg::ChallengeResponse>(&message);
    // A message of another kind is passed over without an answer. The parked entry stays, so the
    // joiner can still send its response within the time limit.
    if (!response) {
        if (auto passed_over = malformed_.admit())
            TD_WARN(kTarget, "unexpected mid-handshake message from joiner", {"session", session},
                    {"variant", std::string(td_core::pairing::kind_name(message))}, {"malformed_since_last_warning", *passed_over});
        co_return;
    }
    // Taken out now, so the time limit cannot reject a joiner while it is being admitted.
    auto parked = co_await take_parked(session);
    // Empty if the time limit, a close or an earlier response has taken the entry. Each offer
    // therefore allows one response: after a wrong passphrase the joiner has to begin again with a
    // new Request.
    if (!parked) {
        if (auto passed_over = malformed_.admit())
            TD_WARN(kTarget, "ChallengeResponse arrived with no parked handshake ctx; ignoring", {"session", session},
                    {"malformed_since_last_warning", *passed_over});
        co_return;
    }
    // Held until the joiner is admitted and confirmed: a switch that begins meanwhile waits for it.
    auto pass = co_await pass_or_decline(session);
    // The entry is already out of the table by now, so when the joiner is declined, parked is
    // simply dropped on return.
    if (!pass) co_return;
    // Only the proof bytes come from the response. The space id and the nonce are the ones parked
    // with the offer, so the joiner cannot choose what its proof is checked against.
    td_core::PairingProof proof{session, parked->space_id, std::move(response->proof), parked->challenge_nonce};
    const bool valid = co_await ports_.proof->verify_proof(std::move(proof), parked->challenge_nonce);
    if (!valid) {
        TD_INFO(kTarget, "joiner proof rejected; sending PassphraseMismatch", {"session", session});
        RejectReason why = RejectReason{RK::PassphraseMismatch, {}};
        co_await reject(session, std::move(why));
        broadcast_failure_notice("joiner proof rejected (passphrase mismatch)");
        co_return;
    }
    // Awaited here rather than spawned, so that pass is held in this frame until finalise() is
    // done.
    co_await finalise(std::move(*parked));
}

// Stores the joiner as member, then as trusted peer, and only then confirms, so a joiner that
// hears Confirm is known here under both. parked is taken by value and must not be moved from,
// since session refers into it.
boost::asio::awaitable<void> SponsorHandshake::finalise(ParkedHandshake parked) {
    const SessionId& session = parked.session_id;
    const auto now = tdlib::time::UtcDateTime::from_unix_millis(ports_.clock->now_ms());
    if (!now) {
        TD_WARN(kTarget, "clock out of range at finalise; rejecting", {"session", session});
        RejectReason why = internal("sponsor clock out of range");
        co_await reject(session, std::move(why));
        broadcast_failure_notice("sponsor clock out of range");
        co_return;
    }
    const td_core::DeviceId joiner(parked.joiner_device_id);
    // Joining time and preferences are those of a new member. For a device already stored with the
    // same key, AdmitMemberUseCase puts the earlier values back.
    td_core::SpaceMember member{
        .device_id = joiner,
        .device_name = parked.joiner_device_name,
        .identity_fingerprint = parked.joiner_identity_fingerprint,
        .joined_at = *now,
        .sync_preferences = td_core::MemberSyncPreferences{},
    };
    auto admitted = co_await admit_member_.execute(std::move(member));
    if (!admitted) {
        const std::string text = admitted.error().to_string();
        TD_WARN(kTarget, "admit_member failed; rejecting with Internal", {"session", session}, {"error", text});
        RejectReason why = internal("admit_member: " + text);
        co_await reject(session, std::move(why));
        broadcast_failure_notice("admit_member failed: " + text);
        co_return;
    }
    td_core::TrustedPeer peer{
        .peer_device_id = joiner,
        .local_device_id = ports_.local_device_id,
        .peer_fingerprint = parked.joiner_identity_fingerprint,
        .trusted_at = *now,
    };
    auto trusted = co_await trust_peer_.execute(std::move(peer));
    // The member record written above stays in place when this fails. The joiner can ask again,
    // because the same device with the same key is admitted anew.
    if (!trusted) {
        const std::string text = trusted.error().to_string();
        TD_WARN(kTarget, "trust_peer failed; rejecting with Internal", {"session", session}, {"error", text});
        RejectReason why = internal("trust_peer: " + text);
        co_await reject(session, std::move(why));
        broadcast_failure_notice("trust_peer failed: " + text);
        co_return;
    }
    // Both records are written at this point, but the joiner has not heard of it yet.
    td_core::test_stop_point("sponsor.before_confirm");
    // On failure confirm() leaves the session open, so it is closed here. No Reject is sent, as
    // the joiner's records are already stored; listeners on this device still get a failure
    // notice.
    if (auto confirmed = co_await confirm(parked); !confirmed) {
        TD_WARN(kTarget, "Confirm wire send failed after admit+trust committed", {"session", session},
                {"error", confirmed.error()});
        broadcast_failure_notice("Confirm send failed after commit: " + confirmed.error());
        const std::string close_reason = "Confirm failed";
        (void)co_await ports_.transport->close(session, close_reason);
        co_return;
    }
    TD_INFO(kTarget, "pairing handshake completed", {"session", session}, {"joiner_device_id", parked.joiner_device_id});

    // The address is a convenience by now, since the joiner has been confirmed. An empty one is
    // skipped, so it does not overwrite an address stored earlier, and a failed write is only
    // logged.
    if (parked.joiner_transport_address_blob.empty()) {
        TD_DEBUG(kTarget, "joiner did not supply transport_address_blob; skipping peer_addr_repo upsert",
                 {"device_id", parked.joiner_device_id});
    } else {
        const td_core::PeerAddressRecord record{joiner, parked.joiner_transport_address_blob, *now};
        if (auto stored = co_await ports_.peer_addresses->upsert(record); stored) {
            TD_DEBUG(kTarget, "peer_addr_repo.upsert landed for new joiner", {"device_id", parked.joiner_device_id},
                     {"blob_len", static_cast<std::uint64_t>(parked.joiner_transport_address_blob.size())});
        } else {
            TD_WARN(kTarget, "peer_addr_repo.upsert failed after pairing; presence will recover lazily",
                    {"device_id", parked.joiner_device_id}, {"error", stored.error().to_string()});
        }
    }
    // Published last, so a listener that reacts at once finds the member and the trusted peer
    // stored and the attempt to store the address finished.
    publish(PairingCompletionNotice{PairingCompletionNotice::JoinerAdmitted{
        parked.joiner_device_id, parked.joiner_device_name, parked.joiner_identity_fingerprint.as_str()}});
}

// Gathers this device's name, fingerprint and address and sends them as Confirm. Each error text
// begins with the step that failed, and finalise() does the logging and the notice. The session is
// closed here only on success.
boost::asio::awaitable<std::expected<void, std::string>> SponsorHandshake::confirm(const ParkedHandshake& parked) {
    // The parked entry left the table when the challenge step started.
    auto settings = co_await ports_.settings->load();
    if (!settings) co_return std::unexpected("settings.load: " + settings.error().to_string());
    const auto& name = settings->general.device_name;
    // Trimming serves the check alone: a name of nothing but spaces is refused, while one with
    // spaces around it is sent as it stands.
    if (!name || tdlib::text::trim(*name).empty()) co_return std::unexpected(std::string("device_name missing from settings"));
    auto fingerprint = co_await ports_.local_identity->ensure();
    if (!fingerprint) co_return std::unexpected("local_identity.ensure: " + fingerprint.error().to_string());
    // Having no local address is not an error: Confirm then carries empty bytes in its place.
    auto address = co_await ports_.transport->local_address_blob();
    PairingMessage message = msg::Confirm{parked.space_id, ports_.device_identity->device_id().str(), *name,
                                          *fingerprint, address.value_or(td_core::pairing::Bytes{})};
    if (auto sent = co_await ports_.transport->send(parked.session_id, std::move(message)); !sent)
        co_return std::unexpected("send Confirm: " + sent.error().to_string());
    const std::string close_reason = "handshake confirmed";
    (void)co_await ports_.transport->close(parked.session_id, close_reason);
    co_return std::expected<void, std::string>{};
}

// Releases the entry of a handshake cut short, so the time limit later finds nothing to reject.
// For a session already finished or rejected there is no entry, and only the close below is left
// to do. No completion notice is published in either case.
boost::asio::awaitable<void> SponsorHandshake::on_closed(const SessionId& session, std::optional<std::string> reason) {
    auto released = co_await take_parked(session);
    if (released)
        TD_DEBUG(kTarget, "session closed with parked handshake ctx; released", {"session", session},
                 {"reason", reason.value_or("")});
    // Whatever its state, the session leaves the transport's table.
    std::string close_reason = "closed by peer";
    // A given reason is passed on with a prefix, so "reset" becomes "closed: reset"; without one
    // the text stays "closed by peer".
    if (reason) close_reason = "closed: " + *reason;
    (void)co_await ports_.transport->close(session, std::move(close_reason));
}

}  // namespace td_application::pairing_inbound

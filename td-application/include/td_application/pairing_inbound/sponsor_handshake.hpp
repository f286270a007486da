#pragma once
// The sponsor's half of pairing: match a joiner's request against a parked invitation, offer the
// space's key slot with a fresh challenge, check the joiner's proof, admit and trust it, confirm.
// Runs on the orchestrator's one event task; only the time limit of a parked handshake runs apart.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "td_application/membership/admit_member.hpp"
#include "td_application/pairing_inbound/failed_codes.hpp"
#include "td_application/pairing_invitation/holder.hpp"
#include "td_application/trusted_peer/trust_peer.hpp"
#include "td_core/pairing/invitation.hpp"
#include "td_core/pairing/session.hpp"
#include "td_core/ports/device_id.hpp"
#include "td_core/ports/local_identity.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/settings/pending_sponsor.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/settings_port.hpp"
#include "td_core/settings/setup_status.hpp"
#include "td_core/space_switch_pause.hpp"
#include "tdlib/async/broadcast.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/mutex.hpp"
#include "tdlib/log/burst.hpp"

namespace td_application::pairing_inbound {

// How long a joiner may take between the key slot offer and its proof.
inline constexpr std::chrono::milliseconds kHandshakeTtl{60000};
inline constexpr std::size_t kCompletionCapacity = 16;

// What the sponsor keeps between its offer and the joiner's proof.
struct ParkedHandshake {
    td_core::pairing::SessionId session_id;
    std::string space_id;
    std::string joiner_device_id;
    std::string joiner_device_name;
    td_core::IdentityFingerprint joiner_identity_fingerprint;
    td_core::pairing::Bytes joiner_transport_address_blob;
    std::array<std::uint8_t, 32> challenge_nonce{};
};

struct PairingCompletionNotice {
    struct JoinerAdmitted {
        std::string joiner_device_id;
        std::string joiner_device_name;
        std::string joiner_identity_fingerprint;
        friend bool operator==(const JoinerAdmitted&, const JoinerAdmitted&) = default;
    };
    struct PairingFailed {
        std::string reason;
        friend bool operator==(const PairingFailed&, const PairingFailed&) = default;
    };
    std::variant<JoinerAdmitted, PairingFailed> value;
    friend bool operator==(const PairingCompletionNotice&, const PairingCompletionNotice&) = default;
};

using CompletionSender = tdlib::async::broadcast::Sender<PairingCompletionNotice>;

// The ports the sponsor side and the joiner side are built over.
struct PairingPorts {
    std::shared_ptr<td_core::pairing::PairingEventSource> events;
    std::shared_ptr<td_core::pairing::PairingTransportPort> transport;
    std::shared_ptr<pairing_invitation::PairingInvitationHolder> holder;
    std::shared_ptr<td_core::pairing::InvitationRendezvousPort> rendezvous;
    std::shared_ptr<td_core::SetupStatusPort> setup_status;
    std::shared_ptr<td_core::SettingsPort> settings;
    std::shared_ptr<td_core::SpaceAccessPort> space_access;
    std::shared_ptr<td_core::ProofPort> proof;
    std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity;
    std::shared_ptr<td_core::ports::DeviceIdPort> device_identity;
    std::shared_ptr<const tdlib::async::ClockPort> clock;
    std::shared_ptr<td_core::ports::MemberRepositoryPort> members;
    std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> trusted_peers;
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses;
    // Names the sponsor a join of this device is recording (see SponsorRecords); none: not named.
    std::shared_ptr<td_core::PendingSponsorPort> pending_sponsor;
    // Derives the fingerprint of a connection's proven key, which a peer's claims must match.
    std::shared_ptr<const td_core::IdentityFingerprintPort> fingerprints;
    td_core::DeviceId local_device_id;
    // Closed while this device switches spaces: it admits no one into the space it is leaving, and
    // a switch waits for an admission under way. None: nothing switches.
    std::shared_ptr<td_core::SpaceSwitchPause> switch_pause;
};

// Sends PairingFailed with `reason`; nothing happens when nobody listens.
void broadcast_failure_notice(const CompletionSender& completions, std::string reason);

// "reject: " and this: the variant name, and for Internal its text quoted in parentheses.
std::string reject_reason_debug(const td_core::pairing::RejectReason& reason);

class SponsorHandshake : public std::enable_shared_from_this<SponsorHandshake> {
public:
    SponsorHandshake(PairingPorts ports, CompletionSender completions, std::chrono::milliseconds ttl = kHandshakeTtl,
                     FailedCodeLimits failed_codes = {});

    // One pairing event, to its end.
    boost::asio::awaitable<void> handle_event(td_core::pairing::PairingEvent event);

    // Publishes PairingFailed; dropped when nobody listens.
    void broadcast_failure_notice(std::string reason) const;

    boost::asio::awaitable<std::size_t> parked_count();

private:
    boost::asio::awaitable<void> on_request(const td_core::pairing::SessionId& session,
                                            td_core::pairing::PairingMessage message);
    boost::asio::awaitable<void> on_message(const td_core::pairing::SessionId& session,
                                            td_core::pairing::PairingMessage message);
    boost::asio::awaitable<void> on_closed(const td_core::pairing::SessionId& session,
                                           std::optional<std::string> reason);
    boost::asio::awaitable<void> finalise(ParkedHandshake parked);
    boost::asio::awaitable<std::expected<void, std::string>> confirm(const ParkedHandshake& parked);
    boost::asio::awaitable<void> reject(const td_core::pairing::SessionId& session, td_core::pairing::RejectReason reason);
    boost::asio::awaitable<void> reject_and_release(const td_core::pairing::SessionId& session,
                                                    td_core::pairing::RejectReason reason);
    // A pass through the switch pause, held while the step offers the space's key or admits the
    // joiner; none, with the joiner declined, while a switch holds the pause.
    boost::asio::awaitable<std::optional<td_core::SpaceSwitchPause::Pass>> pass_or_decline(
        const td_core::pairing::SessionId& session);
    boost::asio::awaitable<std::optional<ParkedHandshake>> take_parked(const td_core::pairing::SessionId& session);
    // Rejects the session with Timeout once the limit has passed, unless its entry is gone.
    static boost::asio::awaitable<void> expire_after(std::weak_ptr<SponsorHandshake> self,
                                                     td_core::pairing::SessionId session, std::chrono::milliseconds ttl);
    void publish(PairingCompletionNotice notice) const;

    PairingPorts ports_;
    CompletionSender completions_;
    std::chrono::milliseconds ttl_;
    membership::AdmitMemberUseCase admit_member_;
    trusted_peer::TrustPeerUseCase trust_peer_;
    FailedCodeLimiter failed_codes_;
    // Strangers can send these as fast as they connect: one warning per burst, with a count.
    tdlib::log::BurstWarning unknown_codes_;
    tdlib::log::BurstWarning malformed_;
    tdlib::async::Mutex parked_mu_;  // held for one insert, lookup or removal
    std::unordered_map<td_core::pairing::SessionId, ParkedHandshake> parked_;
};

}  // namespace td_application::pairing_inbound

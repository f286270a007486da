#pragma once
// The joiner's half of pairing: dial the sponsor an invitation names, identify this device, take
// the key slot it offers, prove with the passphrase that this device can open it, and wait for
// the sponsor's verdict. Stores nothing itself: its callers record the outcome.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "td_core/errors.hpp"
#include "td_core/pairing/session.hpp"
#include "td_core/records/peers.hpp"
#include "td_core/ports/device_id.hpp"
#include "td_core/ports/local_identity.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/settings_port.hpp"

namespace td_application::pairing_outbound {

using JoinerPairingError = td_core::JoinerHandshakeError;

struct JoinerHandshakeOutcome {
    std::string sponsor_device_id;
    std::string sponsor_device_name;
    td_core::IdentityFingerprint sponsor_identity_fingerprint;
    std::string space_id;
    std::string local_device_id;
    td_core::IdentityFingerprint local_identity_fingerprint;
    td_core::pairing::Bytes transport_address_blob;  // may be empty
};

// What a joiner records of the sponsor that confirmed it, at one time `now`: the member (every
// sync switch on) and the trusted peer.
td_core::SpaceMember sponsor_member(const JoinerHandshakeOutcome& outcome, const tdlib::time::UtcDateTime& now);
td_core::TrustedPeer sponsor_trust(const JoinerHandshakeOutcome& outcome, const tdlib::time::UtcDateTime& now);

// Told, with the new space's id, the moment the handshake has staged the offered space's key
// material beside the device's own (see SpaceAccessPort::commit_joined_key); awaited before the
// handshake goes on, and told even when the handshake fails afterwards.
using KeyMaterialReplaced = std::function<boost::asio::awaitable<void>(std::string space_id)>;

// The one operation the space set-up use cases need of the joiner side.
class JoinerHandshakePort {
public:
    virtual ~JoinerHandshakePort() = default;
    virtual boost::asio::awaitable<std::expected<JoinerHandshakeOutcome, JoinerPairingError>> handshake(
        std::string code, std::string passphrase, KeyMaterialReplaced on_key_replaced) = 0;
};

// Each wait for a sponsor message.
inline constexpr std::chrono::milliseconds kJoinerRecvTtl{60000};

namespace joiner_handshake {

std::expected<std::array<std::uint8_t, 32>, JoinerPairingError> parse_challenge_nonce(const td_core::pairing::Bytes& bytes);
JoinerPairingError map_derive_master_key_error(const td_core::SpaceAccessError& error);
JoinerPairingError map_recv_result(const td_core::pairing::PairingSessionError& error);
JoinerPairingError map_reject_reason(const td_core::pairing::RejectReason& reason);
JoinerPairingError map_dial_error(const td_core::pairing::DialByInvitationError& error);

// Whether what a peer says of itself is what its connection proved: its fingerprint is the one of
// the proven endpoint id, and a non-empty address blob names that same id. The error text says
// which claim failed.
std::expected<void, std::string> check_claimed_identity(
    const td_core::pairing::PairingTransportPort& transport, const td_core::IdentityFingerprintPort& fingerprints,
    const td_core::pairing::SessionId& session, const td_core::IdentityFingerprint& claimed_fingerprint,
    const td_core::pairing::Bytes& claimed_address);

}  // namespace joiner_handshake

class JoinerHandshake final : public JoinerHandshakePort {
public:
    JoinerHandshake(std::shared_ptr<td_core::pairing::PairingTransportPort> transport,
                    std::shared_ptr<td_core::SpaceAccessPort> space_access, std::shared_ptr<td_core::ProofPort> proof,
                    std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity,
                    std::shared_ptr<td_core::ports::DeviceIdPort> device_identity,
                    std::shared_ptr<td_core::SettingsPort> settings,
                    std::shared_ptr<const td_core::IdentityFingerprintPort> fingerprints,
                    std::chrono::milliseconds recv_ttl = kJoinerRecvTtl);

    boost::asio::awaitable<std::expected<JoinerHandshakeOutcome, JoinerPairingError>> handshake(
        std::string code, std::string passphrase, KeyMaterialReplaced on_key_replaced) override;

    // The next sponsor message within the receive limit.
    boost::asio::awaitable<std::expected<td_core::pairing::PairingMessage, JoinerPairingError>> recv_with_ttl(
        const td_core::pairing::SessionId& session);

private:
    // Everything after the dial; the caller closes the session.
    boost::asio::awaitable<std::expected<JoinerHandshakeOutcome, JoinerPairingError>> run_session(
        const td_core::pairing::SessionId& session, std::string code, std::string passphrase,
        const KeyMaterialReplaced& on_key_replaced);

    std::shared_ptr<td_core::pairing::PairingTransportPort> transport_;
    std::shared_ptr<td_core::SpaceAccessPort> space_access_;
    std::shared_ptr<td_core::ProofPort> proof_;
    std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity_;
    std::shared_ptr<td_core::ports::DeviceIdPort> device_identity_;
    std::shared_ptr<td_core::SettingsPort> settings_;
    std::shared_ptr<const td_core::IdentityFingerprintPort> fingerprints_;
    std::chrono::milliseconds recv_ttl_;
};

}  // namespace td_application::pairing_outbound

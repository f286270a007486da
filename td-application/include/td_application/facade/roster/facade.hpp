#pragma once
// The other devices of the space with their live presence, for local clients and the daemon.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td_application/errors.hpp"
#include "td_core/ports/local_identity.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/ports/presence.hpp"

namespace td_application::facade::roster::facade {

struct MemberWithPresence {
    std::string device_id;
    std::string device_name;  // as stored, possibly empty
    bool is_self = false;
    td_core::ports::PresenceState presence = td_core::ports::PresenceState::Unknown;
    friend bool operator==(const MemberWithPresence&, const MemberWithPresence&) = default;
};

struct PeerSnapshot {
    std::string peer_id;
    std::optional<std::string> device_name;  // absent when the stored name is empty
    std::vector<std::string> addresses;
    bool is_paired = true;
    bool connected = false;
    std::string pairing_state = "Trusted";
    friend bool operator==(const PeerSnapshot&, const PeerSnapshot&) = default;
};

// The other members as peer snapshots: the local device skipped, roster order kept.
std::vector<PeerSnapshot> peer_snapshots_from_roster(std::vector<MemberWithPresence> roster);

class MemberRosterFacade {
public:
    // The peer-address and trusted-peer repositories serve the revoke of a member.
    MemberRosterFacade(std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                       std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                       std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> trusted_peers,
                       std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity,
                       std::shared_ptr<td_core::ports::PresencePort> presence);

    // Every stored member, in the repository's order.
    boost::asio::awaitable<std::expected<std::vector<MemberWithPresence>, MemberRosterError>> list_with_presence();
    // Every member but this device.
    boost::asio::awaitable<std::expected<std::vector<PeerSnapshot>, MemberRosterError>> list_peer_snapshots();
    // Where the members' presence comes from (and its changes, for the presence monitor).
    const std::shared_ptr<td_core::ports::PresencePort>& presence() const { return presence_; }

private:
    std::shared_ptr<td_core::ports::MemberRepositoryPort> members_;
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses_;
    std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> trusted_peers_;
    std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity_;
    std::shared_ptr<td_core::ports::PresencePort> presence_;
};

}  // namespace td_application::facade::roster::facade

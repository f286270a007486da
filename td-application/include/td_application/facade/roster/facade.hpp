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
#include "tdlib/async/mutex.hpp"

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

// A change of a member's sync preferences: absent members keep the stored values.
struct MemberSyncPreferencesPatch {
    std::optional<bool> send_enabled;
    std::optional<bool> receive_enabled;
    std::optional<td_core::ContentTypesPatch> send_content_types;
    std::optional<td_core::ContentTypesPatch> receive_content_types;
    friend bool operator==(const MemberSyncPreferencesPatch&, const MemberSyncPreferencesPatch&) = default;
};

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
    // The stored preferences of one member (NotFound when it is not a member).
    boost::asio::awaitable<std::expected<td_core::MemberSyncPreferences, MemberRosterError>> get_sync_preferences(
        std::string device_id);
    // Reads the member, merges the patch and writes the whole member back (also when nothing
    // changed); gives the merged preferences.
    boost::asio::awaitable<std::expected<td_core::MemberSyncPreferences, MemberRosterError>> update_sync_preferences(
        std::string device_id, MemberSyncPreferencesPatch patch);

    // Removes the member row, then its peer address, then its trusted-peer record (NotFound, and
    // nothing else touched, when it is not a member). Local only: nothing is sent anywhere.
    boost::asio::awaitable<std::expected<void, MemberRosterError>> revoke_member(std::string device_id);

    // Where the members' presence comes from (and its changes, for the presence monitor).
    const std::shared_ptr<td_core::ports::PresencePort>& presence() const { return presence_; }

private:
    std::shared_ptr<td_core::ports::MemberRepositoryPort> members_;
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses_;
    std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> trusted_peers_;
    std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity_;
    std::shared_ptr<td_core::ports::PresencePort> presence_;
    // Held across every read-modify-write and removal of a member row, so an update cannot undo
    // another one or bring back a member removed meanwhile.
    std::shared_ptr<tdlib::async::Mutex> member_writes_ = std::make_shared<tdlib::async::Mutex>();
};

}  // namespace td_application::facade::roster::facade

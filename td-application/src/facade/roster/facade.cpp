#include "td_application/facade/roster/facade.hpp"

#include <utility>

#include "td_core/identity_fingerprint.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::facade::roster::facade {
namespace {

constexpr const char* kTarget = "td_application::facade::roster::facade";

using K = MemberRosterError::Kind;

}  // namespace

MemberRosterFacade::MemberRosterFacade(std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                                       std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                                       std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> trusted_peers,
                                       std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity,
                                       std::shared_ptr<td_core::ports::PresencePort> presence)
    : members_(std::move(members)),
      peer_addresses_(std::move(peer_addresses)),
      trusted_peers_(std::move(trusted_peers)),
      local_identity_(std::move(local_identity)),
      presence_(std::move(presence)) {}

std::vector<PeerSnapshot> peer_snapshots_from_roster(std::vector<MemberWithPresence> roster) {
    std::vector<PeerSnapshot> out;
    for (auto& row : roster) {
        if (row.is_self) continue;
        PeerSnapshot s;
        s.peer_id = std::move(row.device_id);
        if (!row.device_name.empty()) s.device_name = std::move(row.device_name);
        s.connected = row.presence == td_core::ports::PresenceState::Online;
        out.push_back(std::move(s));
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<MemberWithPresence>, MemberRosterError>>
MemberRosterFacade::list_with_presence() {
    auto span = TD_INFO_SPAN(kTarget, "list_with_presence");
    auto in_span = span.enter();
    auto members = co_await members_->list();
    if (!members) co_return std::unexpected(MemberRosterError{K::MemberRepository, members.error().to_string()});
    auto own = co_await local_identity_->get_current_fingerprint();
    if (!own) co_return std::unexpected(MemberRosterError{K::LocalIdentity, own.error().to_string()});

    std::vector<MemberWithPresence> rows;
    rows.reserve(members->size());
    // One presence query at a time, in member order.
    for (auto& m : *members) {
        bool is_self = own->has_value() &&
                       td_core::IdentityFingerprint::matches((*own)->as_str(), m.identity_fingerprint.as_str());
        auto presence = co_await presence_->current_state(m.device_id);
        rows.push_back({m.device_id.str(), std::move(m.device_name), is_self, presence});
    }
    co_return rows;
}

boost::asio::awaitable<std::expected<std::vector<PeerSnapshot>, MemberRosterError>>
MemberRosterFacade::list_peer_snapshots() {
    auto span = TD_INFO_SPAN(kTarget, "list_peer_snapshots");
    auto in_span = span.enter();
    auto rows = co_await list_with_presence();
    if (!rows) co_return std::unexpected(rows.error());
    co_return peer_snapshots_from_roster(std::move(*rows));
}

}  // namespace td_application::facade::roster::facade

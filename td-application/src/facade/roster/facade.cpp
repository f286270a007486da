/*
 * Answers roster queries by joining stored members with the local identity and live presence, and
 * changes or removes members through the same repositories. list_peer_snapshots builds on
 * list_with_presence and narrows its rows through peer_snapshots_from_roster, so a failure in the
 * fuller query also fails the narrower one. The two methods that write take member_writes_ before
 * they touch the member repository, while the reading methods do not take it. A failing dependency
 * is reported as a MemberRosterError whose kind tells which one failed, and a device id with no
 * stored member gives NotFound.
 */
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

// Consumes the roster: strings are moved out of the rows, and their order is kept. Rows for this
// device, an online peer and a peer in another state give two snapshots, with connected true and
// then false.
std::vector<PeerSnapshot> peer_snapshots_from_roster(std::vector<MemberWithPresence> roster) {
    std::vector<PeerSnapshot> out;
    for (auto& row : roster) {
        if (row.is_self) continue;
        PeerSnapshot s;
        s.peer_id = std::move(row.device_id);
        // An empty name is not passed on, so device_name keeps its initial value and a caller can
        // tell a nameless peer from a named one.
        if (!row.device_name.empty()) s.device_name = std::move(row.device_name);
        s.connected = row.presence == td_core::ports::PresenceState::Online;
        out.push_back(std::move(s));
    }
    return out;
}

// The first failing read ends the query with an error, so a caller gets either a row for each
// stored member or no rows at all.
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
        // The fingerprint may be absent without an error. No row is then marked as self, and
        // peer_snapshots_from_roster filters nothing out.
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

// Reads the stored preferences without the write lock, so an update that is still between its read
// and its write is not reflected.
boost::asio::awaitable<std::expected<td_core::MemberSyncPreferences, MemberRosterError>>
MemberRosterFacade::get_sync_preferences(std::string device_id) {
    auto span = TD_INFO_SPAN(kTarget, "get_sync_preferences", {"device_id", device_id});
    auto in_span = span.enter();
    // The id is built from a copy because device_id is still needed as the detail of a NotFound
    // error.
    td_core::DeviceId id(device_id);
    auto member = co_await members_->get(std::move(id));
    if (!member) co_return std::unexpected(MemberRosterError{K::MemberRepository, member.error().to_string()});
    // Two levels are checked: the outer result is a repository failure, the inner one a member
    // that does not exist.
    if (!*member) co_return std::unexpected(MemberRosterError{K::NotFound, std::move(device_id)});
    co_return (*member)->sync_preferences;
}

// Applies a partial change and returns the resulting preferences in full.
boost::asio::awaitable<std::expected<td_core::MemberSyncPreferences, MemberRosterError>>
MemberRosterFacade::update_sync_preferences(std::string device_id, MemberSyncPreferencesPatch patch) {
    auto span = TD_INFO_SPAN(kTarget, "update_sync_preferences", {"device_id", device_id});
    auto in_span = span.enter();
    // Held until the coroutine returns, so it spans both the read and the write. Without it two
    // updates could start from the same stored member, and the later write would drop the earlier
    // change.
    auto guard = co_await member_writes_->lock();
    td_core::DeviceId id(device_id);
    auto read = co_await members_->get(std::move(id));
    if (!read) co_return std::unexpected(MemberRosterError{K::MemberRepository, read.error().to_string()});
    if (!*read) co_return std::unexpected(MemberRosterError{K::NotFound, std::move(device_id)});
    td_core::SpaceMember member = std::move(**read);
    auto& prefs = member.sync_preferences;
    // A field missing from the patch keeps its stored value: a patch that sets only send_enabled
    // to false leaves receive_enabled and both content type sets as they were read.
    if (patch.send_enabled) prefs.send_enabled = *patch.send_enabled;
    if (patch.receive_enabled) prefs.receive_enabled = *patch.receive_enabled;
    if (patch.send_content_types) prefs.send_content_types.apply_patch(*patch.send_content_types);
    if (patch.receive_content_types) prefs.receive_content_types.apply_patch(*patch.receive_content_types);
    // The whole member is written back, not just its preferences, which is why the patch is
    // applied to a freshly read member.
    auto written = co_await members_->upsert(member);
    if (!written) co_return std::unexpected(MemberRosterError{K::MemberRepository, written.error().to_string()});
    co_return member.sync_preferences;
}

boost::asio::awaitable<std::expected<void, MemberRosterError>> MemberRosterFacade::revoke_member(std::string device_id) {
    auto span = TD_INFO_SPAN(kTarget, "revoke_member", {"device_id", device_id});
    auto in_span = span.enter();
    const td_core::DeviceId id(device_id);
    // The same lock as the preference updates: one paused between its read and its write cannot
    // write the removed member back.
    auto guard = co_await member_writes_->lock();
    auto removed = co_await members_->remove(id);
    if (!removed) co_return std::unexpected(MemberRosterError{K::MemberRepository, removed.error().to_string()});
    // An unknown device stops here, before the address and trust repositories are touched.
    if (!*removed) co_return std::unexpected(MemberRosterError{K::NotFound, std::move(device_id)});
    // Only a failure matters for this removal and the next: their success values are not
    // inspected, whereas a false result from the member removal means NotFound.
    auto address = co_await peer_addresses_->remove(id);
    if (!address) co_return std::unexpected(MemberRosterError{K::PeerAddressRepository, address.error().to_string()});
    auto trusted = co_await trusted_peers_->remove(id);
    if (!trusted) co_return std::unexpected(MemberRosterError{K::TrustedPeerRepository, trusted.error().to_string()});
    co_return std::expected<void, MemberRosterError>{};
}

}  // namespace td_application::facade::roster::facade

/*
 * Removes peer address and trusted peer rows whose device has no member row. Both passes work
 * alike: list the member ids, list the other repository, take the difference, then remove the
 * orphans one at a time. The entry point for both runs them in turn and turns their errors into
 * warnings, so its caller gets no error.
 */
#include "td_bootstrap/reconcile.hpp"

#include <set>
#include <vector>

#include "tdlib/log/log.hpp"

namespace td_bootstrap::reconcile {
namespace {

constexpr const char* kTarget = "td_bootstrap::init";

// A failed listing has to stay an error. An empty set in its place would make every stored row
// look like an orphan, and the passes below would remove them all.
boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> member_ids(
    td_core::ports::MemberRepositoryPort& members) {
    auto listed = co_await members.list();
    if (!listed) co_return std::unexpected("list members: " + listed.error().to_string());
    std::set<std::string> ids;
    for (const auto& m : *listed) ids.insert(m.device_id.str());
    co_return ids;
}

// Copies the ids out instead of pointing into the rows, so the removals that follow do not depend
// on the listing. `id_of` picks the id field, which the two row types name differently. With
// members {A, B} and rows for A and C, the result is {C}.
template <class Rows, class IdOf>
std::vector<td_core::DeviceId> orphans_of(const Rows& rows, const std::set<std::string>& members, IdOf id_of) {
    std::vector<td_core::DeviceId> out;
    for (const auto& row : rows) {
        if (!members.contains(id_of(row).str())) out.push_back(id_of(row));
    }
    return out;
}

}  // namespace

// Errors come back only from the two listings, and both happen before anything is removed.
boost::asio::awaitable<std::expected<void, std::string>> reconcile_peer_addr_orphans(
    td_core::ports::MemberRepositoryPort& members, td_core::ports::PeerAddressRepository& peer_addresses) {
    auto ids = co_await member_ids(members);
    if (!ids) co_return std::unexpected(ids.error());
    auto rows = co_await peer_addresses.list();
    if (!rows) co_return std::unexpected("list peer addresses: " + rows.error().to_string());
    const auto orphans = orphans_of(*rows, *ids, [](const auto& r) -> const td_core::DeviceId& { return r.device_id; });
    if (orphans.empty()) {
        TD_DEBUG(kTarget, "peer_addr reconcile: no orphans");
        co_return std::expected<void, std::string>{};
    }
    TD_INFO(kTarget, "peer_addr reconcile: removing orphan entries (in peer_addr_repo but not in member_repo)",
            {"orphan_count", orphans.size()});
    // A removal that fails is logged and the loop goes on, so one bad row does not keep the
    // others. The pass still returns success; the row stays an orphan and the next pass finds it
    // again.
    for (const auto& id : orphans) {
        auto removed = co_await peer_addresses.remove(id);
        if (removed) {
            TD_INFO(kTarget, "peer_addr reconcile: removed orphan", {"device_id", id.str()});
        } else {
            TD_WARN(kTarget, "peer_addr reconcile: failed to remove orphan; will retry next boot", {"device_id", id.str()},
                    {"error", removed.error().to_string()});
        }
    }
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> reconcile_trusted_peer_orphans(
    td_core::ports::MemberRepositoryPort& members, td_core::ports::TrustedPeerRepositoryPort& trusted_peers) {
    auto ids = co_await member_ids(members);
    if (!ids) co_return std::unexpected(ids.error());
    auto rows = co_await trusted_peers.list();
    if (!rows) co_return std::unexpected("list trusted peers: " + rows.error().to_string());
    const auto orphans =
        orphans_of(*rows, *ids, [](const auto& r) -> const td_core::DeviceId& { return r.peer_device_id; });
    if (orphans.empty()) {
        TD_DEBUG(kTarget, "trusted_peer reconcile: no orphans");
        co_return std::expected<void, std::string>{};
    }
    TD_INFO(kTarget, "trusted_peer reconcile: removing orphan entries (in trusted_peer_repo but not in member_repo)",
            {"orphan_count", orphans.size()});
    for (const auto& id : orphans) {
        auto removed = co_await trusted_peers.remove(id);
        // Tests only that the call did not fail; the value it returned is logged as "removed".
        if (removed) {
            TD_INFO(kTarget, "trusted_peer reconcile: removed orphan", {"device_id", id.str()}, {"removed", *removed});
        } else {
            TD_WARN(kTarget, "trusted_peer reconcile: failed to remove orphan; will retry next boot",
                    {"device_id", id.str()}, {"error", removed.error().to_string()});
        }
    }
    co_return std::expected<void, std::string>{};
}

// The second pass runs even when the first one failed, as neither uses a result of the other. Each
// lists the members anew.
boost::asio::awaitable<void> reconcile_orphans(td_core::ports::MemberRepositoryPort& members,
                                               td_core::ports::PeerAddressRepository& peer_addresses,
                                               td_core::ports::TrustedPeerRepositoryPort& trusted_peers) {
    constexpr const char* kBuilders = "td_bootstrap::builders";
    if (auto r = co_await reconcile_peer_addr_orphans(members, peer_addresses); !r) {
        TD_WARN(kBuilders, "peer_addr reconcile failed at boot; daemon continues with whatever orphans remain",
                {"error", r.error()});
    }
    if (auto r = co_await reconcile_trusted_peer_orphans(members, trusted_peers); !r) {
        TD_WARN(kBuilders, "trusted_peer reconcile failed at boot; daemon continues with whatever orphans remain",
                {"error", r.error()});
    }
}

}  // namespace td_bootstrap::reconcile

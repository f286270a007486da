/*
 * Runs two orphan clean-ups one after the other at boot and turns a failure of either into a
 * warning, so the caller has no result to check.
 */
#include "builders.hpp"

#include "td_bootstrap/init.hpp"
#include "tdlib/log/log.hpp"

namespace td_bootstrap::builders {
namespace {

constexpr const char* kTarget = "td_bootstrap::builders";

}  // namespace

// The repositories are held by reference across suspension points, so the caller must keep them
// alive until this completes.
boost::asio::awaitable<void> reconcile_orphans(td_core::ports::MemberRepositoryPort& members,
                                               td_core::ports::PeerAddressRepository& peer_addresses,
                                               td_core::ports::TrustedPeerRepositoryPort& trusted_peers) {
    if (auto r = co_await init::reconcile_peer_addr_orphans(members, peer_addresses); !r) {
        TD_WARN(kTarget, "peer_addr reconcile failed at boot; daemon continues with whatever orphans remain",
                {"error", r.error()});
    }
    // Reached even when the first pass failed.
    if (auto r = co_await init::reconcile_trusted_peer_orphans(members, trusted_peers); !r) {
        TD_WARN(kTarget, "trusted_peer reconcile failed at boot; daemon continues with whatever orphans remain",
                {"error", r.error()});
    }
}

}  // namespace td_bootstrap::builders

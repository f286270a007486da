/*
 * Trusted peer storage over a database pool, where each operation returns an awaitable that yields
 * either its result or a repository error.
 */
#pragma once
// SQLite repository of trusted peers.

#include "td_core/ports/peers.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/peer_task.hpp"

namespace td_infra::db::repositories {

class SqliteTrustedPeerRepository final : public td_core::ports::TrustedPeerRepositoryPort {
public:
    explicit SqliteTrustedPeerRepository(DbPool pool) : pool_(std::move(pool)) {}

    PeerTask<std::optional<td_core::TrustedPeer>, td_core::TrustedPeerRepositoryError> get(
        const td_core::DeviceId& id) override;
    PeerTask<std::vector<td_core::TrustedPeer>, td_core::TrustedPeerRepositoryError> list() override;
    PeerTask<void, td_core::TrustedPeerRepositoryError> upsert(const td_core::TrustedPeer& peer) override;
    // A present result can still hold false, so callers test the expected for an error first and
    // then read the bool inside it.
    PeerTask<bool, td_core::TrustedPeerRepositoryError> remove(const td_core::DeviceId& id) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories

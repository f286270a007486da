/*
 * Peer address storage over a database pool, where each operation returns an awaitable that yields
 * either its result or a repository error.
 */
#pragma once
// SQLite repository of peer addresses.

#include "td_core/ports/peers.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/peer_task.hpp"

namespace td_infra::db::repositories {

class SqlitePeerAddressRepository final : public td_core::ports::PeerAddressRepository {
public:
    explicit SqlitePeerAddressRepository(DbPool pool) : pool_(std::move(pool)) {}

    // The id is passed by reference into an awaitable, which starts only when awaited, so the
    // caller must keep it alive until then.
    PeerTask<std::optional<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError> get(
        const td_core::DeviceId& id) override;
    PeerTask<void, td_core::PeerAddressRepositoryError> upsert(const td_core::PeerAddressRecord& record) override;
    PeerTask<std::vector<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError> list() override;
    PeerTask<void, td_core::PeerAddressRepositoryError> remove(const td_core::DeviceId& id) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories

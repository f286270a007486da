/*
 * Keeps the trusted peers in SQLite, keyed by the peer's device id alone. Reading copies the
 * columns into a plain row and then maps it, rejecting a bad time or fingerprint; writing stores
 * the fingerprint ungrouped and the time in Unix seconds. Each operation builds a job that owns
 * its inputs and awaits it through run_job, so failures reach the caller as
 * TrustedPeerRepositoryError.
 */
#include "td_infra/db/repositories/trusted_peer_repo.hpp"

#include <fmt/format.h>

#include "db/repositories/peer_rows.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using namespace td_infra::db::repositories::rows;
using td_core::TrustedPeerRepositoryError;

namespace {

// The row before validation; list relies on peer_device_id still being readable here when the
// mapping fails.
struct TrustedRow {
    std::string peer_device_id, local_device_id, fingerprint;
    std::int64_t trusted_at = 0;
};

// The positions 0 to 3 are tied to the column order in kTrustedSelect, and both ids are text, so
// swapping them in only one place would go unnoticed by the type checks.
Outcome<TrustedRow> read_trusted(const sql::Statement& s) {
    TrustedRow r;
    TD_DB_TRY(r.peer_device_id, s.get_text(0));
    TD_DB_TRY(r.local_device_id, s.get_text(1));
    TD_DB_TRY(r.fingerprint, s.get_text(2));
    TD_DB_TRY(r.trusted_at, s.get_i64(3));
    return r;
}

// The column name passed to each conversion labels its error. The time is checked first, so it is
// the one reported when both values are bad.
Outcome<td_core::TrustedPeer> map_trusted(const TrustedRow& r) {
    TD_DB_TRY(auto trusted_at, seconds_to_time(r.trusted_at, "trusted_at"));
    TD_DB_TRY(auto fp, parse_fingerprint(r.fingerprint, "peer_fingerprint"));
    return td_core::TrustedPeer{td_core::DeviceId(r.peer_device_id), td_core::DeviceId(r.local_device_id),
                                std::move(fp), trusted_at};
}

// Shared by get, which appends a WHERE clause, and list, which runs it as it stands and so returns
// peers in no guaranteed order.
constexpr const char* kTrustedSelect =
    "SELECT trusted_peer.peer_device_id, trusted_peer.local_device_id, trusted_peer.peer_fingerprint, "
    "trusted_peer.trusted_at FROM trusted_peer";

}  // namespace

PeerTask<std::optional<td_core::TrustedPeer>, TrustedPeerRepositoryError> SqliteTrustedPeerRepository::get(
    const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<std::optional<td_core::TrustedPeer>> {
        TD_DB_TRY(auto row, only(read_rows<TrustedRow>(
                                pool, std::string(kTrustedSelect) + " WHERE (trusted_peer.peer_device_id = ?) LIMIT ?",
                                read_trusted, id)));
        // An unknown peer yields an empty optional rather than an error; a stored row that fails
        // to map does yield an error.
        if (!row) return std::nullopt;
        TD_DB_TRY(auto peer, map_trusted(*row));
        return std::optional<td_core::TrustedPeer>(std::move(peer));
    };
    co_return co_await run_job<TrustedPeerRepositoryError>(std::move(job));
}

PeerTask<std::vector<td_core::TrustedPeer>, TrustedPeerRepositoryError> SqliteTrustedPeerRepository::list() {
    auto job = [pool = pool_]() -> Outcome<std::vector<td_core::TrustedPeer>> {
        TD_DB_TRY(auto rows, read_rows<TrustedRow>(pool, kTrustedSelect, read_trusted));
        return map_all<TrustedRow, td_core::TrustedPeer>(std::move(rows), map_trusted, [](const TrustedRow& r, const std::string& m) {
            return fmt::format("Failed to map trusted_peer peer_device_id {}: {}", r.peer_device_id, m);
        });
    };
    co_return co_await run_job<TrustedPeerRepositoryError>(std::move(job));
}

// The local device id is data, not part of the key. Storing peer A with local device X and then
// peer A with local device Y leaves one row, A with Y, carrying the second call's fingerprint and
// time.
PeerTask<void, TrustedPeerRepositoryError> SqliteTrustedPeerRepository::upsert(const td_core::TrustedPeer& peer) {
    auto job = [pool = pool_, id = peer.peer_device_id.str(), local = peer.local_device_id.str(),
                fp = peer.peer_fingerprint.ungrouped(), at = peer.trusted_at.unix_seconds()]() -> Outcome<void> {
        // Seven values for seven placeholders: four for the insert, then the three non-key ones
        // repeated in the order of the SET list.
        TD_DB_CHECK(execute_one(pool,
                                "INSERT INTO trusted_peer (peer_device_id, local_device_id, peer_fingerprint, "
                                "trusted_at) VALUES (?, ?, ?, ?) ON CONFLICT (peer_device_id) DO UPDATE SET "
                                "local_device_id = ?, peer_fingerprint = ?, trusted_at = ?",
                                id, local, fp, at, local, fp, at));
        return {};
    };
    co_return co_await run_job<TrustedPeerRepositoryError>(std::move(job));
}

PeerTask<bool, TrustedPeerRepositoryError> SqliteTrustedPeerRepository::remove(const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<bool> {
        TD_DB_TRY(auto n, execute_one(pool, "DELETE FROM trusted_peer WHERE (trusted_peer.peer_device_id = ?)", id));
        // True only when a row was deleted, so removing the same peer twice gives true and then
        // false, not a failure.
        return n > 0;
    };
    co_return co_await run_job<TrustedPeerRepositoryError>(std::move(job));
}

}  // namespace td_infra::db::repositories

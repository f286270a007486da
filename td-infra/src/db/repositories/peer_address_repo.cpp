/*
 * Stores one address record per peer device in the peer_address table. Reads go in two steps:
 * read_rows collects plain AddressRow values, then map_address turns them into domain records and
 * rejects times that cannot be represented. Writes take the fields out of the record before the
 * job starts. All jobs go through run_job, which reports failures as PeerAddressRepositoryError.
 */
#include "td_infra/db/repositories/peer_address_repo.hpp"

#include <fmt/format.h>

#include "db/repositories/peer_rows.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using namespace td_infra::db::repositories::rows;
using td_core::PeerAddressRepositoryError;

namespace {

// Column values as stored, before the time is checked; observed_at is in Unix seconds.
struct AddressRow {
    std::string device_id;
    sql::Bytes addr;
    std::int64_t observed_at = 0;
};

// Depends on the column order of kAddressSelect: id, blob, time.
Outcome<AddressRow> read_address(const sql::Statement& s) {
    AddressRow r;
    TD_DB_TRY(r.device_id, s.get_text(0));
    TD_DB_TRY(r.addr, s.get_blob(1));
    TD_DB_TRY(r.observed_at, s.get_i64(2));
    return r;
}

// Only the time can fail to map; the address blob is copied through without being looked at.
Outcome<td_core::PeerAddressRecord> map_address(const AddressRow& r) {
    TD_DB_TRY(auto observed_at, seconds_to_time(r.observed_at, "observed_at"));
    return td_core::PeerAddressRecord{td_core::DeviceId(r.device_id), r.addr, observed_at};
}

// Has no WHERE clause, so that list can run it as it stands and get can append its own filter.
constexpr const char* kAddressSelect =
    "SELECT peer_address.device_id, peer_address.addr_blob, peer_address.observed_at FROM peer_address";

}  // namespace

PeerTask<std::optional<td_core::PeerAddressRecord>, PeerAddressRepositoryError> SqlitePeerAddressRepository::get(
    const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<std::optional<td_core::PeerAddressRecord>> {
        // Passing the id makes read_rows bind two values, the id and a limit of 1, which match the
        // two placeholders added here.
        TD_DB_TRY(auto row, only(read_rows<AddressRow>(
                                pool, std::string(kAddressSelect) + " WHERE (peer_address.device_id = ?) LIMIT ?",
                                read_address, id)));
        if (!row) return std::nullopt;
        TD_DB_TRY(auto rec, map_address(*row));
        return std::optional<td_core::PeerAddressRecord>(std::move(rec));
    };
    co_return co_await run_job<PeerAddressRepositoryError>(std::move(job));
}

PeerTask<void, PeerAddressRepositoryError> SqlitePeerAddressRepository::upsert(const td_core::PeerAddressRecord& record) {
    auto job = [pool = pool_, id = record.device_id.str(), addr = record.addr_blob,
                at = record.observed_at.unix_seconds()]() -> Outcome<void> {
        // Five values for five placeholders: three for the insert, then the address and time again
        // for the update. The newest call wins even if its observed_at is older than the stored
        // one.
        TD_DB_CHECK(execute_one(pool,
                                "INSERT INTO peer_address (device_id, addr_blob, observed_at) VALUES (?, ?, ?) "
                                "ON CONFLICT (device_id) DO UPDATE SET addr_blob = ?, observed_at = ?",
                                id, addr, at, addr, at));
        return {};
    };
    co_return co_await run_job<PeerAddressRepositoryError>(std::move(job));
}

PeerTask<std::vector<td_core::PeerAddressRecord>, PeerAddressRepositoryError> SqlitePeerAddressRepository::list() {
    auto job = [pool = pool_]() -> Outcome<std::vector<td_core::PeerAddressRecord>> {
        TD_DB_TRY(auto rows, read_rows<AddressRow>(pool, kAddressSelect, read_address));
        // The wrapper returns the message unchanged, so a bad row fails the whole list without
        // naming its device.
        return map_all<AddressRow, td_core::PeerAddressRecord>(std::move(rows), map_address,
                                                               [](const AddressRow&, const std::string& m) { return m; });
    };
    co_return co_await run_job<PeerAddressRepositoryError>(std::move(job));
}

// Deleting an id that has no row succeeds, and the caller is not told whether anything was
// removed.
PeerTask<void, PeerAddressRepositoryError> SqlitePeerAddressRepository::remove(const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "DELETE FROM peer_address WHERE (peer_address.device_id = ?)", id));
        return {};
    };
    co_return co_await run_job<PeerAddressRepositoryError>(std::move(job));
}

}  // namespace td_infra::db::repositories

/*
 * Persists space members, trusted peers and peer addresses, one row per device in each of three
 * tables. Reads share a pipeline: a select constant and a reader produce raw row structs, and a
 * mapper then checks times, fingerprints and preferences while building the domain value. Writes
 * flatten the domain value into column values first and run a single insert-or-update. Sync
 * preferences travel as compact JSON text through the encode and decode pair. Each job is run by
 * run_job with the error type of its own repository.
 */
#include "td_infra/db/repositories/peers.hpp"

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "tdlib/json/record.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::MembershipError;
using td_core::PeerAddressRepositoryError;
using td_core::TrustedPeerRepositoryError;

namespace {

// Removes the grouping dashes from a stored fingerprint, so ab-cd becomes abcd; text without
// dashes comes back unchanged.
std::string without_dashes(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '-') out.push_back(c);
    }
    return out;
}

// Turns stored Unix seconds into a time, or into an error that names the column and the number
// when the value cannot be represented.
Outcome<tdlib::time::UtcDateTime> seconds_to_time(std::int64_t seconds, std::string_view column) {
    auto t = tdlib::time::UtcDateTime::from_unix_seconds(seconds);
    if (!t) return std::unexpected(fmt::format("invalid {} timestamp: {}", column, seconds));
    return *t;
}

// Strips dashes before parsing, so rows match whether the fingerprint was stored grouped or not.
// The upserts below write the ungrouped form.
Outcome<td_core::IdentityFingerprint> parse_fingerprint(std::string_view stored, std::string_view column) {
    auto fp = td_core::IdentityFingerprint::parse(without_dashes(stored));
    if (!fp) return std::unexpected(fmt::format("invalid {} in row: {}", column, fp.error().to_string()));
    return *fp;
}

// Every row is read into memory first; then they are mapped in order, the first failure ending
// the whole list with `wrap(key, message)`.
template <class Row, class T, class Map, class Wrap>
Outcome<std::vector<T>> map_all(std::vector<Row> rows, Map map, Wrap wrap) {
    std::vector<T> out;
    for (auto& row : rows) {
        // The row is still needed if this fails, because the wrapper takes the device id for its
        // message from it. The mappers here take it by const reference and so leave it whole.
        auto v = map(row);
        if (!v) return std::unexpected(wrap(row, v.error()));
        out.push_back(std::move(*v));
    }
    return out;
}

// Runs one statement and collects its rows unmapped. The optional key decides how it is bound, so
// statement text and key must be chosen together.
template <class Row, class Read>
Outcome<std::vector<Row>> read_rows(const DbPool& pool, const std::string& statement, Read read,
                                    std::optional<std::string> key = std::nullopt) {
    TD_DB_TRY(auto conn, pool.get());
    TD_DB_TRY(auto s, conn->prepare(statement));
    // Binds the key and then 1 for the LIMIT, which is why each keyed statement below ends in
    // LIMIT ? after its single condition. The plain selects have no placeholders and are run
    // without a key.
    if (key) TD_DB_CHECK(s.bind_all(*key, std::int64_t{1}));
    return collect<Row>(s, read);
}

// Reduces a keyed read to its first row. A failed read stays an error, while a read without rows
// becomes an empty optional, which get passes on as not found.
template <class Row>
Outcome<std::optional<Row>> only(Outcome<std::vector<Row>> rows) {
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// ---- members ----

struct MemberRow {
    // Text as stored; the fingerprint is not parsed until map_member.
    std::string device_id, device_name, fingerprint;
    std::int64_t joined_at = 0;
    // Sync preferences as JSON text, decoded in map_member.
    std::string prefs;
};

// The indexes follow the column order of kMemberSelect, so both must change together.
Outcome<MemberRow> read_member(const sql::Statement& s) {
    MemberRow r;
    TD_DB_TRY(r.device_id, s.get_text(0));
    TD_DB_TRY(r.device_name, s.get_text(1));
    TD_DB_TRY(r.fingerprint, s.get_text(2));
    TD_DB_TRY(r.joined_at, s.get_i64(3));
    TD_DB_TRY(r.prefs, s.get_text(4));
    return r;
}

// Checks the join time, then the preferences, then the fingerprint. A row with several bad columns
// reports only the first of them in this order.
Outcome<td_core::SpaceMember> map_member(const MemberRow& r) {
    TD_DB_TRY(auto joined_at, seconds_to_time(r.joined_at, "joined_at"));
    auto prefs = decode_sync_preferences(r.prefs);
    if (!prefs) return std::unexpected(fmt::format("deserialize sync_preferences: {}", prefs.error()));
    TD_DB_TRY(auto fp, parse_fingerprint(r.fingerprint, "identity_fingerprint"));
    return td_core::SpaceMember{td_core::DeviceId(r.device_id), r.device_name, std::move(fp), joined_at,
                                std::move(*prefs)};
}

// Shared by get, which appends a filter, and list, which runs it unchanged and therefore sets no
// order.
constexpr const char* kMemberSelect =
    "SELECT space_member.device_id, space_member.device_name, space_member.identity_fingerprint, "
    "space_member.joined_at, space_member.sync_preferences FROM space_member";

// ---- trusted peers ----

struct TrustedRow {
    // The peer's id is the key of the row; the local id is an ordinary column that an upsert may
    // replace.
    std::string peer_device_id, local_device_id, fingerprint;
    std::int64_t trusted_at = 0;
};

// The indexes follow the column order of kTrustedSelect.
Outcome<TrustedRow> read_trusted(const sql::Statement& s) {
    TrustedRow r;
    TD_DB_TRY(r.peer_device_id, s.get_text(0));
    TD_DB_TRY(r.local_device_id, s.get_text(1));
    TD_DB_TRY(r.fingerprint, s.get_text(2));
    TD_DB_TRY(r.trusted_at, s.get_i64(3));
    return r;
}

// Fails on a time out of range or a fingerprint that does not parse; the two device ids are taken
// as stored.
Outcome<td_core::TrustedPeer> map_trusted(const TrustedRow& r) {
    TD_DB_TRY(auto trusted_at, seconds_to_time(r.trusted_at, "trusted_at"));
    TD_DB_TRY(auto fp, parse_fingerprint(r.fingerprint, "peer_fingerprint"));
    return td_core::TrustedPeer{td_core::DeviceId(r.peer_device_id), td_core::DeviceId(r.local_device_id),
                                std::move(fp), trusted_at};
}

constexpr const char* kTrustedSelect =
    "SELECT trusted_peer.peer_device_id, trusted_peer.local_device_id, trusted_peer.peer_fingerprint, "
    "trusted_peer.trusted_at FROM trusted_peer";

// ---- addresses ----

struct AddressRow {
    // Key of the row, one address record per device.
    std::string device_id;
    sql::Bytes addr;
    // Unix seconds, checked only when map_address converts it.
    std::int64_t observed_at = 0;
};

Outcome<AddressRow> read_address(const sql::Statement& s) {
    AddressRow r;
    TD_DB_TRY(r.device_id, s.get_text(0));
    TD_DB_TRY(r.addr, s.get_blob(1));
    TD_DB_TRY(r.observed_at, s.get_i64(2));
    return r;
}

// Carries the blob over unread, so a malformed address is not noticed here; only the time can
// cause an error.
Outcome<td_core::PeerAddressRecord> map_address(const AddressRow& r) {
    TD_DB_TRY(auto observed_at, seconds_to_time(r.observed_at, "observed_at"));
    return td_core::PeerAddressRecord{td_core::DeviceId(r.device_id), r.addr, observed_at};
}

constexpr const char* kAddressSelect =
    "SELECT peer_address.device_id, peer_address.addr_blob, peer_address.observed_at FROM peer_address";

}  // namespace

// Produces the text kept in the sync_preferences column. The caller gets a failure as plain text
// and adds its own context.
std::expected<std::string, std::string> encode_sync_preferences(const td_core::MemberSyncPreferences& prefs) {
    auto text = tdlib::json::dump_compact(tdlib::json::encode(prefs));
    if (!text) return std::unexpected(text.error().to_string());
    return std::move(*text);
}

// Reverses encode_sync_preferences in two steps that can each fail: the text must be valid JSON,
// and the JSON must then fit the preferences type. Empty text already fails at the first step,
// since it is not a JSON value.
std::expected<td_core::MemberSyncPreferences, std::string> decode_sync_preferences(std::string_view text) {
    auto value = tdlib::json::parse(text);
    if (!value) return std::unexpected(value.error().to_string());
    auto prefs = tdlib::json::decode<td_core::MemberSyncPreferences>(*value);
    if (!prefs) return std::unexpected(prefs.error().to_string());
    return std::move(*prefs);
}

// ---- members ----

PeerTask<std::optional<td_core::SpaceMember>, MembershipError> SqliteSpaceMemberRepository::get(
    const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<std::optional<td_core::SpaceMember>> {
        // The id goes to read_rows as the key, which fills both placeholders of the appended
        // clause.
        TD_DB_TRY(auto row, only(read_rows<MemberRow>(
                                pool, std::string(kMemberSelect) + " WHERE (space_member.device_id = ?) LIMIT ?",
                                read_member, id)));
        if (!row) return std::nullopt;
        // A row that exists but cannot be mapped is an error, not an empty result, so a caller can
        // tell a damaged member from an absent one.
        TD_DB_TRY(auto member, map_member(*row));
        return std::optional<td_core::SpaceMember>(std::move(member));
    };
    co_return co_await run_job<MembershipError>(std::move(job));
}

// Gives all members or an error; one row that cannot be mapped makes the whole call fail.
PeerTask<std::vector<td_core::SpaceMember>, MembershipError> SqliteSpaceMemberRepository::list() {
    auto job = [pool = pool_]() -> Outcome<std::vector<td_core::SpaceMember>> {
        TD_DB_TRY(auto rows, read_rows<MemberRow>(pool, kMemberSelect, read_member));
        return map_all<MemberRow, td_core::SpaceMember>(std::move(rows), map_member, [](const MemberRow& r, const std::string& m) {
            // Adds the device id so that the bad row can be found. For device d1 with broken
            // preferences the text starts with: Failed to map space_member device_id d1:
            // deserialize sync_preferences.
            return fmt::format("Failed to map space_member device_id {}: {}", r.device_id, m);
        });
    };
    co_return co_await run_job<MembershipError>(std::move(job));
}

PeerTask<void, MembershipError> SqliteSpaceMemberRepository::upsert(const td_core::SpaceMember& member) {
    // Encoded before the job is built, so a failure here returns without touching the database.
    // The error is made by hand because run_job, which otherwise supplies the error type, is not
    // reached.
    auto prefs = encode_sync_preferences(member.sync_preferences);
    if (!prefs) {
        co_return std::unexpected(MembershipError{MembershipError::Kind::Repository,
                                                  fmt::format("serialize sync_preferences: {}", prefs.error())});
    }
    auto job = [pool = pool_, id = member.device_id.str(), name = member.device_name,
                fp = member.identity_fingerprint.ungrouped(), joined = member.joined_at.unix_seconds(),
                prefs = std::move(*prefs)]() -> Outcome<void> {
        // Nine values fill nine placeholders: five for the insert, then the same list without the
        // id for the update. A new column has to be added in both halves of the statement and of
        // the arguments. On conflict every column but the key is overwritten, joined_at included.
        TD_DB_CHECK(execute_one(pool,
                                "INSERT INTO space_member (device_id, device_name, identity_fingerprint, joined_at, "
                                "sync_preferences) VALUES (?, ?, ?, ?, ?) ON CONFLICT (device_id) DO UPDATE SET "
                                "device_name = ?, identity_fingerprint = ?, joined_at = ?, sync_preferences = ?",
                                id, name, fp, joined, prefs, name, fp, joined, prefs));
        return {};
    };
    co_return co_await run_job<MembershipError>(std::move(job));
}

PeerTask<bool, MembershipError> SqliteSpaceMemberRepository::remove(const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<bool> {
        TD_DB_TRY(auto n, execute_one(pool, "DELETE FROM space_member WHERE (space_member.device_id = ?)", id));
        // The number of deleted rows tells whether the member existed; false means the id was
        // unknown and is not an error.
        return n > 0;
    };
    co_return co_await run_job<MembershipError>(std::move(job));
}

// ---- trusted peers ----

PeerTask<std::optional<td_core::TrustedPeer>, TrustedPeerRepositoryError> SqliteTrustedPeerRepository::get(
    const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<std::optional<td_core::TrustedPeer>> {
        // Looks up by the peer's id alone; the local device id plays no part in the match.
        TD_DB_TRY(auto row, only(read_rows<TrustedRow>(
                                pool, std::string(kTrustedSelect) + " WHERE (trusted_peer.peer_device_id = ?) LIMIT ?",
                                read_trusted, id)));
        if (!row) return std::nullopt;
        TD_DB_TRY(auto peer, map_trusted(*row));
        return std::optional<td_core::TrustedPeer>(std::move(peer));
    };
    co_return co_await run_job<TrustedPeerRepositoryError>(std::move(job));
}

// Like the member list, fails as a whole on the first bad row and names that row's peer id in the
// message.
PeerTask<std::vector<td_core::TrustedPeer>, TrustedPeerRepositoryError> SqliteTrustedPeerRepository::list() {
    auto job = [pool = pool_]() -> Outcome<std::vector<td_core::TrustedPeer>> {
        TD_DB_TRY(auto rows, read_rows<TrustedRow>(pool, kTrustedSelect, read_trusted));
        return map_all<TrustedRow, td_core::TrustedPeer>(std::move(rows), map_trusted, [](const TrustedRow& r, const std::string& m) {
            return fmt::format("Failed to map trusted_peer peer_device_id {}: {}", r.peer_device_id, m);
        });
    };
    co_return co_await run_job<TrustedPeerRepositoryError>(std::move(job));
}

// Keeps one row per peer. Trusting the same peer again replaces the local id, fingerprint and time
// instead of adding a second row.
PeerTask<void, TrustedPeerRepositoryError> SqliteTrustedPeerRepository::upsert(const td_core::TrustedPeer& peer) {
    auto job = [pool = pool_, id = peer.peer_device_id.str(), local = peer.local_device_id.str(),
                fp = peer.peer_fingerprint.ungrouped(), at = peer.trusted_at.unix_seconds()]() -> Outcome<void> {
        // Seven values: four for the insert, then the three columns other than the key for the
        // update.
        TD_DB_CHECK(execute_one(pool,
                                "INSERT INTO trusted_peer (peer_device_id, local_device_id, peer_fingerprint, "
                                "trusted_at) VALUES (?, ?, ?, ?) ON CONFLICT (peer_device_id) DO UPDATE SET "
                                "local_device_id = ?, peer_fingerprint = ?, trusted_at = ?",
                                id, local, fp, at, local, fp, at));
        return {};
    };
    co_return co_await run_job<TrustedPeerRepositoryError>(std::move(job));
}

// Returns true if a row was deleted and false if the peer was not stored. It touches only
// trusted_peer, so the member and address rows of the same device stay.
PeerTask<bool, TrustedPeerRepositoryError> SqliteTrustedPeerRepository::remove(const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<bool> {
        TD_DB_TRY(auto n, execute_one(pool, "DELETE FROM trusted_peer WHERE (trusted_peer.peer_device_id = ?)", id));
        return n > 0;
    };
    co_return co_await run_job<TrustedPeerRepositoryError>(std::move(job));
}

// ---- addresses ----

PeerTask<std::optional<td_core::PeerAddressRecord>, PeerAddressRepositoryError> SqlitePeerAddressRepository::get(
    const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<std::optional<td_core::PeerAddressRecord>> {
        TD_DB_TRY(auto row, only(read_rows<AddressRow>(
                                pool, std::string(kAddressSelect) + " WHERE (peer_address.device_id = ?) LIMIT ?",
                                read_address, id)));
        // A device without a stored address is a normal outcome and gives an empty optional.
        if (!row) return std::nullopt;
        TD_DB_TRY(auto rec, map_address(*row));
        return std::optional<td_core::PeerAddressRecord>(std::move(rec));
    };
    co_return co_await run_job<PeerAddressRepositoryError>(std::move(job));
}

PeerTask<void, PeerAddressRepositoryError> SqlitePeerAddressRepository::upsert(const td_core::PeerAddressRecord& record) {
    // Takes the fields out of the record by value, so the job holds no reference to the caller's
    // object.
    auto job = [pool = pool_, id = record.device_id.str(), addr = record.addr_blob,
                at = record.observed_at.unix_seconds()]() -> Outcome<void> {
        // The address and time are bound twice, once for each branch, which makes five values. The
        // stored time is replaced without being compared, so the last call wins.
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
        // The message is passed on as it is, without the device id that the member and peer lists
        // add.
        return map_all<AddressRow, td_core::PeerAddressRecord>(std::move(rows), map_address,
                                                               [](const AddressRow&, const std::string& m) { return m; });
    };
    co_return co_await run_job<PeerAddressRepositoryError>(std::move(job));
}

// Reports no count, unlike the other two remove methods: an unknown id and a deleted row both give
// plain success.
PeerTask<void, PeerAddressRepositoryError> SqlitePeerAddressRepository::remove(const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<void> {
        TD_DB_CHECK(execute_one(pool, "DELETE FROM peer_address WHERE (peer_address.device_id = ?)", id));
        return {};
    };
    co_return co_await run_job<PeerAddressRepositoryError>(std::move(job));
}

}  // namespace td_infra::db::repositories

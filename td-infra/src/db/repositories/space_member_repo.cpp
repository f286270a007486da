/*
 * Stores space members in SQLite, one row per device, and turns rows back into domain objects.
 * Reads go in two stages: columns are first copied into a plain row struct, then mapped, which is
 * where the time, preferences JSON and fingerprint are checked. Writes go the other way, with
 * preferences as compact JSON, the fingerprint ungrouped and the join time in Unix seconds. Each
 * operation packs its inputs into a job that owns them and awaits it through run_job, with
 * failures surfacing as MembershipError.
 */
#include "td_infra/db/repositories/space_member_repo.hpp"

#include <fmt/format.h>

#include "db/repositories/peer_rows.hpp"
#include "tdlib/json/record.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using namespace td_infra::db::repositories::rows;
using td_core::MembershipError;

namespace {

// Column values as stored, not yet validated. Keeping this stage apart from the domain object
// means a row that fails to map still has its device_id at hand for the error text.
struct MemberRow {
    std::string device_id, device_name, fingerprint;
    std::int64_t joined_at = 0;
    std::string prefs;
};

// Columns are read by position, so the indexes 0 to 4 must follow the column order of
// kMemberSelect; reordering one without the other would put values in the wrong fields.
Outcome<MemberRow> read_member(const sql::Statement& s) {
    MemberRow r;
    TD_DB_TRY(r.device_id, s.get_text(0));
    TD_DB_TRY(r.device_name, s.get_text(1));
    TD_DB_TRY(r.fingerprint, s.get_text(2));
    TD_DB_TRY(r.joined_at, s.get_i64(3));
    TD_DB_TRY(r.prefs, s.get_text(4));
    return r;
}

// The checks run in the order time, preferences, fingerprint, so a row with several bad values
// reports the first of these.
Outcome<td_core::SpaceMember> map_member(const MemberRow& r) {
    TD_DB_TRY(auto joined_at, seconds_to_time(r.joined_at, "joined_at"));
    auto prefs = decode_sync_preferences(r.prefs);
    if (!prefs) return std::unexpected(fmt::format("deserialize sync_preferences: {}", prefs.error()));
    TD_DB_TRY(auto fp, parse_fingerprint(r.fingerprint, "identity_fingerprint"));
    return td_core::SpaceMember{td_core::DeviceId(r.device_id), r.device_name, std::move(fp), joined_at,
                                std::move(*prefs)};
}

// Has no WHERE clause, so get can append its own and list can use it unchanged. It has no ORDER BY
// either: callers of list must not rely on the order of members.
constexpr const char* kMemberSelect =
    "SELECT space_member.device_id, space_member.device_name, space_member.identity_fingerprint, "
    "space_member.joined_at, space_member.sync_preferences FROM space_member";

}  // namespace

std::expected<std::string, std::string> encode_sync_preferences(const td_core::MemberSyncPreferences& prefs) {
    auto text = tdlib::json::dump_compact(tdlib::json::encode(prefs));
    if (!text) return std::unexpected(text.error().to_string());
    return std::move(*text);
}

// Fails in two ways, both returned as text: the input is not valid JSON, or it is JSON that does
// not decode into the preferences type.
std::expected<td_core::MemberSyncPreferences, std::string> decode_sync_preferences(std::string_view text) {
    auto value = tdlib::json::parse(text);
    if (!value) return std::unexpected(value.error().to_string());
    auto prefs = tdlib::json::decode<td_core::MemberSyncPreferences>(*value);
    if (!prefs) return std::unexpected(prefs.error().to_string());
    return std::move(*prefs);
}

PeerTask<std::optional<td_core::SpaceMember>, MembershipError> SqliteSpaceMemberRepository::get(
    const td_core::DeviceId& id) {
    auto job = [pool = pool_, id = id.str()]() -> Outcome<std::optional<td_core::SpaceMember>> {
        TD_DB_TRY(auto row, only(read_rows<MemberRow>(
                                pool, std::string(kMemberSelect) + " WHERE (space_member.device_id = ?) LIMIT ?",
                                read_member, id)));
        // No row is a successful empty result. A row that exists but cannot be mapped is an error
        // instead, so callers can tell an unknown device from a damaged record.
        if (!row) return std::nullopt;
        TD_DB_TRY(auto member, map_member(*row));
        return std::optional<td_core::SpaceMember>(std::move(member));
    };
    co_return co_await run_job<MembershipError>(std::move(job));
}

PeerTask<std::vector<td_core::SpaceMember>, MembershipError> SqliteSpaceMemberRepository::list() {
    auto job = [pool = pool_]() -> Outcome<std::vector<td_core::SpaceMember>> {
        TD_DB_TRY(auto rows, read_rows<MemberRow>(pool, kMemberSelect, read_member));
        // Names the device in the message, since a mapping error alone says which column was bad
        // but not whose row it was.
        return map_all<MemberRow, td_core::SpaceMember>(std::move(rows), map_member, [](const MemberRow& r, const std::string& m) {
            return fmt::format("Failed to map space_member device_id {}: {}", r.device_id, m);
        });
    };
    co_return co_await run_job<MembershipError>(std::move(job));
}

PeerTask<void, MembershipError> SqliteSpaceMemberRepository::upsert(const td_core::SpaceMember& member) {
    // Encoding comes before the job is built, so preferences that cannot be serialized end the
    // call without any database work.
    auto prefs = encode_sync_preferences(member.sync_preferences);
    if (!prefs) {
        co_return std::unexpected(MembershipError{MembershipError::Kind::Repository,
                                                  fmt::format("serialize sync_preferences: {}", prefs.error())});
    }
    // Copies every value out of member, so the job holds no reference to the caller's object while
    // it runs.
    auto job = [pool = pool_, id = member.device_id.str(), name = member.device_name,
                fp = member.identity_fingerprint.ungrouped(), joined = member.joined_at.unix_seconds(),
                prefs = std::move(*prefs)]() -> Outcome<void> {
        // Nine placeholders take nine values: five for the insert, then the same four non-key
        // values again for the update. The id is bound once because the conflict target stays
        // unchanged. A new column needs its value in both groups.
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
        // Deleting an unknown device is not an error: zero affected rows gives false, one gives
        // true.
        return n > 0;
    };
    co_return co_await run_job<MembershipError>(std::move(job));
}

}  // namespace td_infra::db::repositories

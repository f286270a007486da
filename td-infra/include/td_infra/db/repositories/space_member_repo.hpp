#pragma once
// SQLite repository of space members.

#include <string>

#include "td_core/ports/peers.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/peer_task.hpp"

namespace td_infra::db::repositories {

class SqliteSpaceMemberRepository final : public td_core::ports::MemberRepositoryPort {
public:
    explicit SqliteSpaceMemberRepository(DbPool pool) : pool_(std::move(pool)) {}

    PeerTask<std::optional<td_core::SpaceMember>, td_core::MembershipError> get(const td_core::DeviceId& id) override;
    PeerTask<std::vector<td_core::SpaceMember>, td_core::MembershipError> list() override;
    PeerTask<void, td_core::MembershipError> upsert(const td_core::SpaceMember& member) override;
    PeerTask<bool, td_core::MembershipError> remove(const td_core::DeviceId& id) override;

private:
    DbPool pool_;
};

// The stored JSON text of a member's preferences: compact, keys in declaration order.
std::expected<std::string, std::string> encode_sync_preferences(const td_core::MemberSyncPreferences& prefs);
// Strict reading: every key required, no repeated key, unknown keys skipped, JSON booleans only.
std::expected<td_core::MemberSyncPreferences, std::string> decode_sync_preferences(std::string_view text);

}  // namespace td_infra::db::repositories

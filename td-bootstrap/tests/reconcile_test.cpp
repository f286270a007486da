/*
 * Checks that peer-address and trusted-peer rows without a matching space member are removed,
 * using the real repositories over a real SQLite database. Rows fills the three tables, a
 * reconcile runs on them, and the sorted ids that remain show its effect. The reconciles in init
 * are called singly where their returned result matters; the one in builders runs both and is
 * judged by the tables alone. Faults come from triggers and renamed tables.
 */
#include "builders.hpp"
#include "td_bootstrap/init.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "td_core/identity_fingerprint.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/db/repositories/trusted_peer_repo.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/sqlite/sqlite.hpp"

namespace tests_reconcile_test {

namespace {

using td_core::DeviceId;
using td_test::run;
namespace repos = td_infra::db::repositories;

// The three repositories over a real database with the real migrations.
class Rows {
public:
    Rows()
        : pool_(td_infra::db::init_db_pool((dir_ / "t.db").string()).value()),
          members(pool_),
          addresses(pool_),
          trusted(pool_) {}

    void add_member(const std::string& id) {
        // Name and fingerprint are the same for every row, so the device id alone tells rows
        // apart.
        td_core::SpaceMember m{.device_id = DeviceId(id), .device_name = "d", .identity_fingerprint = fingerprint(),
                               .joined_at = tdlib::time::UtcDateTime::now()};
        ASSERT_TRUE(run(members.upsert(m)));
    }
    void add_address(const std::string& id) {
        td_core::PeerAddressRecord r{.device_id = DeviceId(id), .addr_blob = {1, 2}, .observed_at = tdlib::time::UtcDateTime::now()};
        ASSERT_TRUE(run(addresses.upsert(r)));
    }
    void add_trusted(const std::string& id) {
        td_core::TrustedPeer p{.peer_device_id = DeviceId(id), .local_device_id = DeviceId("me"),
                               .peer_fingerprint = fingerprint(), .trusted_at = tdlib::time::UtcDateTime::now()};
        ASSERT_TRUE(run(trusted.upsert(p)));
    }
    std::vector<std::string> address_ids() {
        std::vector<std::string> out;
        const auto rows = run(addresses.list()).value();
        for (const auto& r : rows) out.push_back(r.device_id.str());
        // Sorted so that the checks do not depend on the order in which the repository lists rows.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> trusted_ids() {
        std::vector<std::string> out;
        const auto peers = run(trusted.list()).value();
        for (const auto& p : peers) out.push_back(p.peer_device_id.str());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Plain SQL on a connection of its own, for the faults a test needs.
    void sql(std::string_view text) {
        // Schema changes are stored in the file, so the pool's connections meet them too.
        auto c = tdlib::sqlite::Connection::open((dir_ / "t.db").string()).value();
        ASSERT_TRUE(c.execute_batch(text)) << text;
    }

private:
    static td_core::IdentityFingerprint fingerprint() { return td_core::IdentityFingerprint::parse("AAAAAAAAAAAAAAAA").value(); }

    // Members are initialised in the order they are declared: the directory, the pool opened
    // inside it, then the repositories that take the pool. Moving the public repositories above
    // these two would hand them a pool that is not yet built.
    td_test::TempDir dir_;
    td_infra::db::DbPool pool_;

public:
    repos::SqliteSpaceMemberRepository members;
    repos::SqlitePeerAddressRepository addresses;
    repos::SqliteTrustedPeerRepository trusted;
};

}  // namespace

// Ids are neither trimmed nor case-folded: "DEV-B" and " dev-b" are removed although "dev-b" is a
// member.
TEST(OrphanReconcile, RemovesExactlyRowsWithoutAMemberComparingIdsByteForByte) {
    Rows rows;
    for (const char* id : {"dev-a", "dev-b"}) rows.add_member(id);
    for (const char* id : {"dev-a", "DEV-B", "dev-c", " dev-b"}) rows.add_address(id);
    for (const char* id : {"dev-b", "dev-x"}) rows.add_trusted(id);
    run(td_bootstrap::builders::reconcile_orphans(rows.members, rows.addresses, rows.trusted));
    EXPECT_EQ(rows.address_ids(), (std::vector<std::string>{"dev-a"}));
    EXPECT_EQ(rows.trusted_ids(), (std::vector<std::string>{"dev-b"}));
}

TEST(OrphanReconcile, AFailedRemovalKeepsTheRowAndTheOthersAreStillRemoved) {
    Rows rows;
    // No member is added, so all three rows are orphans.
    for (const char* id : {"one", "two", "three"}) rows.add_address(id);
    rows.sql("CREATE TRIGGER keep_two BEFORE DELETE ON peer_address WHEN old.device_id = 'two' "
             "BEGIN SELECT RAISE(ABORT, 'locked'); END;");
    auto r = run(td_bootstrap::init::reconcile_peer_addr_orphans(rows.members, rows.addresses));
    // A row that cannot be removed does not make the whole reconcile an error.
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(rows.address_ids(), (std::vector<std::string>{"two"}));
}

TEST(OrphanReconcile, ListingFailuresEndOneReconcileWithTheirTextAndTheStartGoesOn) {
    Rows rows;
    rows.add_address("x");
    rows.add_trusted("y");
    rows.sql("ALTER TABLE space_member RENAME TO space_member_gone;");
    auto r = run(td_bootstrap::init::reconcile_peer_addr_orphans(rows.members, rows.addresses));
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 tests for a prefix; what follows is the database's own message.
    EXPECT_EQ(r.error().rfind("list members: ", 0), 0u) << r.error();
    // With the members unreadable nothing may be deleted: taking the failure for an empty list
    // would make every row an orphan.
    EXPECT_EQ(rows.address_ids().size(), 1u);

    // The members can be read again, and now the trusted-peer listing is the one that fails.
    rows.sql("ALTER TABLE space_member_gone RENAME TO space_member; ALTER TABLE trusted_peer RENAME TO trusted_gone;");
    auto t = run(td_bootstrap::init::reconcile_trusted_peer_orphans(rows.members, rows.trusted));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().rfind("list trusted peers: ", 0), 0u) << t.error();

    // A failing trusted-peer listing leaves the peer-address reconcile's work done.
    run(td_bootstrap::builders::reconcile_orphans(rows.members, rows.addresses, rows.trusted));
    // "x" has no member, so its address goes this time, despite the failure in the other
    // reconcile.
    EXPECT_TRUE(rows.address_ids().empty());
}

}  // namespace tests_reconcile_test

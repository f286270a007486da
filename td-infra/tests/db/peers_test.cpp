/*
 * Checks the SQLite repositories for space members, trusted peers, peer addresses and member
 * sources against a migrated database. The tests write through a repository and read the table
 * back with raw SQL to pin the stored form, or plant rows with raw SQL to see how a repository
 * maps or refuses them. Repositories and raw connections draw on the fixture's one pool, so each
 * sees what the others have written. Within a test the steps build on one another: a later check
 * often counts on the row an earlier step left behind.
 */
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "td_infra/db/repositories/member_source_repo.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/db/repositories/trusted_peer_repo.hpp"

namespace db_peers_test {

using namespace td_infra::db;
using namespace td_infra::db::testing;
using namespace td_infra::db::repositories;
using td_core::DeviceId;

namespace {

td_core::IdentityFingerprint fp(std::string_view s) { return td_core::IdentityFingerprint::parse(s).value(); }
tdlib::time::UtcDateTime at(std::int64_t s, std::uint32_t nanos = 0) {
    return tdlib::time::UtcDateTime::from_unix_seconds(s, nanos).value();
}

// Receiving images is switched off so that the send and receive halves of the stored JSON differ;
// a mix-up of the two would show in the comparisons. The join time is a whole second, because the
// column keeps no fraction and a fractional time would not compare equal after a round trip.
td_core::SpaceMember member(std::string id, std::string name = "Laptop") {
    td_core::MemberSyncPreferences prefs;
    prefs.receive_content_types.image = false;
    return td_core::SpaceMember{DeviceId(id), name, fp("ABCD1234efgh5678"), at(1'700'000'000), prefs};
}

// The member initializers dereference pool while the fixture is being constructed, before
// GoogleTest calls SetUp(), so the base class must have the pool ready by the end of its own
// constructor.
class PeerRepos : public MigratedDb {
protected:
    SqliteSpaceMemberRepository members{*pool};
    SqliteTrustedPeerRepository trusted{*pool};
    SqlitePeerAddressRepository addresses{*pool};
};

}  // namespace

TEST_F(PeerRepos, MembersUpsertGetListRemove) {
    // An unknown id is not an error: get gives an empty optional and remove gives false, both
    // inside a successful result.
    EXPECT_EQ(block_on(members.get(DeviceId("d1"))).value(), std::nullopt);
    EXPECT_TRUE(block_on(members.list()).value().empty());
    EXPECT_FALSE(block_on(members.remove(DeviceId("d1"))).value());

    auto m = member("d1");
    m.joined_at = at(1'700'000'000, 900'000'000);  // the fraction is dropped
    ASSERT_TRUE(block_on(members.upsert(m)));
    auto conn = pool->get().value();
    // Pins the stored form: the fingerprint as 16 characters without dashes and with its letter
    // case kept, the time in whole seconds, and the JSON in a fixed key order without blanks. The
    // dashes appear only when the value is read through as_str().
    EXPECT_EQ(text(*conn, "SELECT identity_fingerprint || ' ' || joined_at || ' ' || sync_preferences FROM space_member"),
              "ABCD1234efgh5678 1700000000 "
              R"({"send_enabled":true,"receive_enabled":true,)"
              R"("send_content_types":{"text":true,"image":true,"link":true,"file":true,"code_snippet":true,"rich_text":true},)"
              R"("receive_content_types":{"text":true,"image":false,"link":true,"file":true,"code_snippet":true,"rich_text":true}})");
    auto got = block_on(members.get(DeviceId("d1"))).value().value();
    EXPECT_EQ(got.identity_fingerprint.as_str(), "ABCD-1234-efgh-5678");
    EXPECT_EQ(got, member("d1"));

    // Same id, new name, and a time one second before the epoch. The list holding just this record
    // shows that the second upsert replaced the row and that negative seconds survive the round
    // trip.
    auto renamed = member("d1", "Desk");
    renamed.joined_at = at(-1);
    ASSERT_TRUE(block_on(members.upsert(renamed)));
    EXPECT_EQ(block_on(members.list()).value(), std::vector<td_core::SpaceMember>{renamed});
    EXPECT_TRUE(block_on(members.remove(DeviceId("d1"))).value());
    EXPECT_FALSE(block_on(members.remove(DeviceId("d1"))).value());
}

// The rows are planted with plain SQL because upsert takes an already parsed fingerprint and a
// typed preferences struct, so it could not produce the malformed ones.
TEST_F(PeerRepos, MemberRowMappingAndPreferenceStrictness) {
    // Must stay in exactly the form the repository writes, key order included, since the rewritten
    // JSON is compared with it byte for byte further down. Its length also decides the columns in
    // the expected errors.
    const std::string ok_types = R"({"text":true,"image":true,"link":true,"file":true,"code_snippet":true,"rich_text":true})";
    const std::string ok = R"({"send_enabled":true,"receive_enabled":false,"send_content_types":)" + ok_types +
                           R"(,"receive_content_types":)" + ok_types + "}";
    struct Case {
        const char* name;
        std::string fingerprint;
        std::int64_t joined_at;
        std::string prefs;
        std::string error;  // empty: maps
    };
    // Columns count from 1. The whole ok text is 266 characters, so the trailing x stands at 267.
    // Cut before the receive types it is 153 characters, and the brace put back is column 154,
    // where the missing field is noticed. A repeated key is reported at its opening quote, column
    // 22, and a wrong type at the end of the value, column 17.
    const Case cases[] = {
        {"dashed fingerprint", "ABCD-1234-EFGH-5678", 0, ok, ""},
        {"extra keys and blanks", "ABCD1234EFGH5678", 0,
         "  " + ok.substr(0, ok.size() - 1) + R"(,"extra":[1,{"x":null}]} )", ""},
        {"15 characters", "ABCD1234EFGH567", 0, ok,
         "invalid identity_fingerprint in row: invalid fingerprint format: expected 16 characters, got 15"},
        {"joined_at out of range", "ABCD1234EFGH5678", 999'999'999'999'999, ok,
         "invalid joined_at timestamp: 999999999999999"},
        {"missing receive types", "ABCD1234EFGH5678", 0, ok.substr(0, ok.find(R"(,"receive_content_types")")) + "}",
         "deserialize sync_preferences: missing field `receive_content_types` at line 1 column 154"},
        {"number for a boolean", "ABCD1234EFGH5678", 0,
         R"({"send_enabled":1,"receive_enabled":false,"send_content_types":)" + ok_types +
             R"(,"receive_content_types":)" + ok_types + "}",
         "deserialize sync_preferences: send_enabled: invalid type: integer `1`, expected a boolean at line 1 column 17"},
        {"repeated key", "ABCD1234EFGH5678", 0, R"({"send_enabled":true,"send_enabled":true})",
         "deserialize sync_preferences: duplicate field `send_enabled` at line 1 column 22"},
        {"trailing text", "ABCD1234EFGH5678", 0, ok + "x", "deserialize sync_preferences: trailing characters at line 1 column 267"},
    };
    auto conn = pool->get().value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case inserts the same primary key, so the previous case's row has to go first.
        exec(*conn, "DELETE FROM space_member");
        auto s = conn->prepare("INSERT INTO space_member VALUES ('d', 'n', ?, ?, ?)").value();
        ASSERT_TRUE(s.bind_all(c.fingerprint, c.joined_at, c.prefs).has_value());
        ASSERT_TRUE(s.execute().has_value());
        auto r = block_on(members.get(DeviceId("d")));
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            // Both accepted spellings read back in dashed form: the 16-character one gains its
            // dashes, the 19-character one comes back as it was stored.
            EXPECT_EQ(r->value().identity_fingerprint.as_str(), c.fingerprint.size() == 16 ? "ABCD-1234-EFGH-5678"
                                                                                           : c.fingerprint);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, td_core::MembershipError::Kind::Repository);
            // The detail lacks the prefix that to_string() adds, and get does not name the device
            // as list does below.
            EXPECT_EQ(r.error().detail, c.error);
        }
    }
    // An extra key is dropped: a get then an upsert rewrites the JSON without it.
    exec(*conn, "DELETE FROM space_member");
    {
        auto s = conn->prepare("INSERT INTO space_member VALUES ('d', 'n', 'ABCD1234EFGH5678', 0, ?)").value();
        ASSERT_TRUE(s.bind_all(ok.substr(0, ok.size() - 1) + R"(,"extra":true})").has_value());
        ASSERT_TRUE(s.execute().has_value());
    }
    auto read = block_on(members.get(DeviceId("d"))).value().value();
    ASSERT_TRUE(block_on(members.upsert(read)));
    EXPECT_EQ(text(*conn, "SELECT sync_preferences FROM space_member"), ok);

    // One bad row fails the whole list with its device id; get of the others still works.
    exec(*conn, "INSERT INTO space_member VALUES ('bad', 'n', 'short', 0, '" + ok + "')");
    auto listed = block_on(members.list());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().to_string(),
              "membership repository failure: Failed to map space_member device_id bad: invalid identity_fingerprint "
              "in row: invalid fingerprint format: expected 16 characters, got 5");
    EXPECT_TRUE(block_on(members.get(DeviceId("d"))).has_value());
}

TEST_F(PeerRepos, TrustedPeers) {
    td_core::TrustedPeer p{DeviceId("peer"), DeviceId("me"), fp("ABCD1234EFGH5678"), at(0)};
    EXPECT_EQ(block_on(trusted.get(DeviceId("peer"))).value(), std::nullopt);
    ASSERT_TRUE(block_on(trusted.upsert(p)));
    auto conn = pool->get().value();
    EXPECT_EQ(text(*conn, "SELECT peer_fingerprint FROM trusted_peer"), "ABCD1234EFGH5678");
    EXPECT_EQ(block_on(trusted.get(DeviceId("peer"))).value(), p);
    EXPECT_EQ(block_on(trusted.get(DeviceId("peer")))->value().trusted_at.to_rfc3339(), "1970-01-01T00:00:00Z");

    // Only the peer id is kept from the first record. The list still has one entry, so a peer has
    // a single row even when the local device id differs.
    auto again = p;
    again.local_device_id = DeviceId("me2");
    again.trusted_at = at(5);
    ASSERT_TRUE(block_on(trusted.upsert(again)));
    EXPECT_EQ(block_on(trusted.list()).value(), std::vector<td_core::TrustedPeer>{again});

    struct Case {
        const char* fingerprint;
        std::int64_t trusted_at;
        const char* error;
    };
    const Case cases[] = {
        {"ABCD-1234-EFGH-5678", 0, ""},
        {"ABCD1234EFGH567!", 0,
         "invalid peer_fingerprint in row: invalid fingerprint format: non-alphanumeric characters found"},
        // The time is mapped first and wins.
        {"bad", -999'999'999'999'999, "invalid trusted_at timestamp: -999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fingerprint);
        // No WHERE clause is needed, as the table holds just the one row left by the upserts
        // above.
        auto s = conn->prepare("UPDATE trusted_peer SET peer_fingerprint = ?, trusted_at = ?").value();
        ASSERT_TRUE(s.bind_all(c.fingerprint, c.trusted_at).has_value());
        ASSERT_TRUE(s.execute().has_value());
        auto r = block_on(trusted.get(DeviceId("peer")));
        auto l = block_on(trusted.list());
        if (*c.error == '\0') {
            EXPECT_EQ(r.value()->peer_fingerprint.as_str(), "ABCD-1234-EFGH-5678");
            EXPECT_EQ(l.value().size(), 1u);
        } else {
            EXPECT_EQ(r.error().to_string(), std::string("trusted-peer repository failure: ") + c.error);
            EXPECT_EQ(l.error().to_string(),
                      std::string("trusted-peer repository failure: Failed to map trusted_peer peer_device_id peer: ") +
                          c.error);
        }
    }
    // The last case left a row that neither get nor list can map; it can still be removed.
    EXPECT_TRUE(block_on(trusted.remove(DeviceId("peer"))).value());
    EXPECT_FALSE(block_on(trusted.remove(DeviceId("peer"))).value());
}

TEST_F(PeerRepos, PeerAddresses) {
    EXPECT_EQ(block_on(addresses.get(DeviceId("d"))).value(), std::nullopt);
    // Looks only at whether the call succeeded: removing an absent address is no failure.
    EXPECT_TRUE(block_on(addresses.remove(DeviceId("d"))));
    EXPECT_TRUE(block_on(addresses.list()).value().empty());

    td_core::PeerAddressRecord newer{DeviceId("d"), {1, 2, 3}, at(200)};
    // The empty address bytes are a case of their own: addr_blob is NOT NULL, so they have to be
    // stored as a zero-length blob and not as NULL.
    td_core::PeerAddressRecord older{DeviceId("d"), {}, at(100)};
    ASSERT_TRUE(block_on(addresses.upsert(newer)));
    ASSERT_TRUE(block_on(addresses.upsert(older)));  // last write wins, whatever its time
    EXPECT_EQ(block_on(addresses.get(DeviceId("d"))).value(), older);
    EXPECT_EQ(block_on(addresses.list()).value(), std::vector<td_core::PeerAddressRecord>{older});

    auto conn = pool->get().value();
    exec(*conn, "UPDATE peer_address SET observed_at = 999999999999999");
    // Here list and get give the same text; list does not add the device id as the member and
    // trusted-peer lists do.
    EXPECT_EQ(block_on(addresses.list()).error().to_string(), "internal: invalid observed_at timestamp: 999999999999999");
    EXPECT_EQ(block_on(addresses.get(DeviceId("d"))).error().to_string(),
              "internal: invalid observed_at timestamp: 999999999999999");
}

// Where members' connections last came from: each member's most recent few addresses, handed out
// the least recently seen first and at most so many in all, and only for devices still members
// (the others' rows go when they are read).
TEST_F(PeerRepos, MemberSourcesKeepEachMembersMostRecentAddressesAndOnlyMembers) {
    // Keeps 2 addresses per member and hands out 3 in all. The two members end up with 4 rows
    // between them, so both limits come into play.
    SqliteMemberSourceRepository sources{*pool, 2, 3};
    ASSERT_TRUE(block_on(members.upsert(member("d1"))));
    ASSERT_TRUE(block_on(members.upsert(member("d2"))));
    const struct {
        const char* device;
        const char* address;
        std::int64_t seen_at;
    } seen[] = {
        {"d1", "192.0.2.1", 10},   {"d1", "192.0.2.2", 20},
        {"d1", "192.0.2.1", 30},   // seen again: its time moves
        {"d1", "192.0.2.3", 40},   // d1's third: the least recently seen of them goes
        {"d2", "2001:db8::1", 25}, {"d2", "2001:db8::2", 5},
        {"gone", "198.51.100.1", 50},  // no member (any more)
    };
    for (const auto& s : seen) ASSERT_TRUE(block_on(sources.record(s.device, s.address, s.seen_at)));
    // The candidates are the rows seen at 5, 25, 30 and 40. The limit of 3 drops the oldest, and
    // the rest come in ascending time. The non-member's row at 50 is the newest of all, yet takes
    // up none of the 3 places.
    EXPECT_EQ(block_on(sources.load()).value(), (std::vector<std::string>{"2001:db8::1", "192.0.2.1", "192.0.2.3"}));
    auto conn = pool->get().value();
    // Has to run after load(), which is what deletes the non-member's row. The row seen at 5 is
    // still there: the overall limit trims what is handed out, not the table.
    EXPECT_EQ(text(*conn, "SELECT group_concat(device_id || ' ' || address || ' ' || seen_at, ', ') FROM "
                          "(SELECT * FROM member_source ORDER BY seen_at)"),
              "d2 2001:db8::2 5, d2 2001:db8::1 25, d1 192.0.2.1 30, d1 192.0.2.3 40");
}

}  // namespace db_peers_test

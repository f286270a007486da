// POST /pairing/unpair in process over real HTTP, on a real database's member, peer-address and
// trusted-peer tables.
#include <gtest/gtest.h>

#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/db/repositories/trusted_peer_repo.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "td_webserver/api/pairing.hpp"

namespace api_pairing_test {

namespace {

using namespace td_webserver::api;
using td_test::http::Client;
using td_test::http::Served;
namespace repos = td_infra::db::repositories;
namespace roster = td_application::facade::roster::facade;

// Fixture whose three repositories share one pool on a database file in a temporary directory.
// Tests write and read rows straight through these repositories, while the served route works on
// the same objects through the facade, so a row the route deletes is gone from rows_of() too.
// Members are initialised in declaration order: the directory must come before the pool, and the
// pool before the repositories.
struct Unpair : ::testing::Test {
    td_test::TempDir dir;
    td_infra::db::DbPool pool = td_infra::db::init_db_pool((dir.path() / "tandrel.db").string()).value();
    std::shared_ptr<repos::SqliteSpaceMemberRepository> members = std::make_shared<repos::SqliteSpaceMemberRepository>(pool);
    std::shared_ptr<repos::SqlitePeerAddressRepository> addresses = std::make_shared<repos::SqlitePeerAddressRepository>(pool);
    std::shared_ptr<repos::SqliteTrustedPeerRepository> trusted = std::make_shared<repos::SqliteTrustedPeerRepository>(pool);
    tdlib::async::Runtime rt{tdlib::async::Runtime::Options{.worker_threads = 1}};

    // Passing nullptr builds an app without a roster facade, which is how BodiesAreReadFirst
    // reaches the 503 answer.
    static DaemonApiState state_with(std::shared_ptr<roster::MemberRosterFacade> f) {
        auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(std::move(f));
        return DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
    }
    std::shared_ptr<roster::MemberRosterFacade> facade() {
        // The last two collaborators stay null; the unpair calls tested here succeed without them.
        return std::make_shared<roster::MemberRosterFacade>(members, addresses, trusted, nullptr, nullptr);
    }
    // The member row is written unconditionally, the other two by flag, so add("C", false, false)
    // leaves "m--". An ASSERT that fails here returns from this helper but does not stop the
    // calling test.
    void add(const std::string& id, bool with_address, bool with_trust) {
        const auto at = tdlib::time::UtcDateTime::from_unix_seconds(1700000000).value();
        const auto fp = td_core::IdentityFingerprint::parse("ZZZZ1234EFGH5678").value();
        ASSERT_TRUE(rt.block_on(members->upsert({td_core::DeviceId(id), "Desk " + id, fp, at, {}})).has_value());
        if (with_address) {
            ASSERT_TRUE(rt.block_on(addresses->upsert({td_core::DeviceId(id), {1, 2, 3}, at})).has_value());
        }
        if (with_trust) {
            ASSERT_TRUE(rt.block_on(trusted->upsert({td_core::DeviceId(id), td_core::DeviceId("self"), fp, at})).has_value());
        }
    }
    // Which of the three rows of a device exist: "mat" for member, address, trusted.
    std::string rows_of(const std::string& id) {
        // The outer value() unwraps the result of the read and the inner has_value() tells whether
        // a row was found, so a failed read is not reported as a missing row.
        const td_core::DeviceId d(id);
        std::string out;
        out += rt.block_on(members->get(d)).value().has_value() ? "m" : "-";
        out += rt.block_on(addresses->get(d)).value().has_value() ? "a" : "-";
        out += rt.block_on(trusted->get(d)).value().has_value() ? "t" : "-";
        return out;
    }
    // The body goes out exactly as given, which lets tests send malformed JSON under a JSON
    // content type.
    static td_test::http::Reply post(Served& served, const std::string& body) {
        return Client(served.port).send("POST", "/pairing/unpair", body, {{"Content-Type", "application/json"}});
    }
};

TEST_F(Unpair, RemovesTheThreeRowsOfOneDevice) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // B is the device to unpair, A a bystander with the same rows, and C has a member row but no
    // address or trust row.
    add("A", true, true);
    add("B", true, true);
    add("C", false, false);
    Served served(pairing::router(state_with(facade())).into_handler());
    // Drops what was logged during setup, because the checks below compare complete lists of
    // records.
    log->take();
    log->take_spans();

    // The unknown key "extra" must not make the body unreadable.
    auto gone = post(served, R"({"peerId":"B","extra":1})");
    EXPECT_EQ(gone.result_int(), 204u);
    EXPECT_TRUE(gone.body().empty());
    EXPECT_EQ(rows_of("B"), "---");
    // A shares B's fingerprint and timestamp, so this also shows that rows are deleted by device
    // id.
    EXPECT_EQ(rows_of("A"), "mat");
    std::vector<std::string> spans;
    for (const auto& sp : log->take_spans())
        if (sp.name == "revoke_member") spans.push_back(sp.target + " device_id=" + sp.field("device_id"));
    // Comparing the whole list checks the count as well: a second revoke_member span would fail.
    EXPECT_EQ(spans, std::vector<std::string>{"td_application::facade::roster::facade device_id=B"});

    // Unknown ids (also the empty one): 404 naming them, with the ERROR line.
    for (const std::string id : {"B", ""}) {
        SCOPED_TRACE(id);
        // B is unknown by now because the request above removed its member row. The empty id
        // passes the body reader and fails at the lookup, so it gets 404 and not 422.
        auto again = post(served, R"({"peerId":")" + id + R"("})");
        EXPECT_EQ(again.result_int(), 404u);
        EXPECT_EQ(again.body(), R"({"code":"not_found","message":"member `)" + id + R"(` not found"})");
        // take() empties the capture, so this pass sees its own error line. The first pass also
        // covers the successful unpair above, which must have logged no error.
        std::vector<std::string> lines;
        for (const auto& e : log->take())
            if (e.level == tdlib::log::Level::Error)
                lines.push_back(e.target + " | " + e.message + " | " + e.field("error") + " | " + e.field("peer_id"));
        EXPECT_EQ(lines, std::vector<std::string>{"td_webserver::api::pairing | daemon unpair: revoke member failed | member `" +
                                                  id + "` not found | " + id});
    }

    // Missing address and trust rows do not fail; the array form reads.
    EXPECT_EQ(post(served, R"(["C"])").result_int(), 204u);
    // C went from "m--" to "---".
    EXPECT_EQ(rows_of("C"), "---");
    EXPECT_EQ(post(served, R"(["A"])").result_int(), 204u);
    EXPECT_EQ(rows_of("A"), "---");
}

TEST_F(Unpair, BodiesAreReadFirst) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    add("A", true, true);
    Served served(pairing::router(state_with(facade())).into_handler());
    // Same route without a facade: a body refused here with 422 rather than 503 was judged before
    // the facade was looked for.
    Served bare(pairing::router(state_with(nullptr)).into_handler());
    log->take();
    // In order: wrong type, missing key, repeated key and null. The repeated key is refused
    // although both values agree.
    for (const char* body : {R"({"peerId":5})", "{}", R"({"peerId":"A","peerId":"A"})", R"({"peerId":null})"}) {
        SCOPED_TRACE(body);
        for (Served* s : {&served, &bare}) {
            auto r = post(*s, body);
            EXPECT_EQ(r.result_int(), 422u);
            EXPECT_EQ(r["Content-Type"], "text/plain; charset=utf-8");
            EXPECT_TRUE(r.body().starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body();
        }
    }
    // One of the refused bodies named A twice; its rows must still be there.
    EXPECT_EQ(rows_of("A"), "mat");
    // A readable body gets past the reader and then meets the missing facade.
    auto unavailable = post(bare, R"({"peerId":"A"})");
    EXPECT_EQ(unavailable.result_int(), 503u);
    EXPECT_EQ(unavailable.body(), R"({"code":"runtime_unavailable","message":"member roster facade unavailable"})");
    // Covers the eight refused requests and the 503: none of them may log at Warn or above.
    for (const auto& e : log->take()) EXPECT_LT(e.level, tdlib::log::Level::Warn) << e.message;
}

}  // namespace

}  // namespace api_pairing_test

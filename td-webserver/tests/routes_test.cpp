/*
 * Runs the daemon's HTTP routes behind a served handler and compares status codes, headers and
 * response bodies, key order included. The fixture joins a SQLite member table, an identity store
 * and a presence table into one roster, wraps that in an API state, and binds the state to routes.
 * States built by one fixture share that roster, so rows or presence set by a test show up in
 * later responses from servers already running. The query test needs none of this: it wraps the
 * two parameter records in small routes of its own and sends a table of targets through them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/network/identity_store.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "support/memory_secrets.hpp"
#include "td_test/temp_dir.hpp"
#include "td_webserver/api/query.hpp"
#include "td_webserver/api/routes.hpp"

namespace tests_routes_test {

namespace {

using boost::asio::awaitable;
using td_core::ports::PresenceState;
using td_test::http::Client;
using td_test::http::Served;
using namespace td_webserver::api;
namespace roster = td_application::facade::roster::facade;

// The roster asks this table for each member's presence.
class TablePresence final : public td_core::ports::PresencePort {
public:
    // Keyed by the device id's string form. There is no lock, so change it only while no request
    // is in flight.
    std::map<std::string, PresenceState> states;
    // Reaching and verifying both fall through to the table lookup, so no connection is attempted
    // and the answer is whatever the test stored.
    awaitable<std::expected<PresenceState, td_core::PresenceError>> ensure_reachable(const td_core::DeviceId& d) override {
        co_return co_await current_state(d);
    }
    awaitable<std::expected<PresenceState, td_core::PresenceError>> verify_reachable(const td_core::DeviceId& d) override {
        co_return co_await current_state(d);
    }
    awaitable<PresenceState> current_state(const td_core::DeviceId& d) override {
        // An id without an entry reads as Unknown rather than failing, so a test only lists the
        // devices whose state matters to it.
        auto it = states.find(d.str());
        co_return it == states.end() ? PresenceState::Unknown : it->second;
    }
    // Only the sending half of the channel is kept; subscribe() makes receivers from it on demand.
    // No test here publishes a change.
    tdlib::async::broadcast::Sender<td_core::ports::PresenceChange> changes =
        tdlib::async::broadcast::channel<td_core::ports::PresenceChange>(64).first;
    td_core::ports::PresenceReceiver subscribe() override { return changes.subscribe(); }
};

// GoogleTest builds a new fixture for each test, so rows do not carry over. Member order matters:
// each member uses those above it, and destruction runs in reverse, so the pool goes before the
// directory holding its database file.
struct Daemon : ::testing::Test {
    td_test::TempDir dir;
    td_infra::db::DbPool pool = td_infra::db::init_db_pool((dir.path() / "tandrel.db").string()).value();
    std::shared_ptr<td_infra::db::repositories::SqliteSpaceMemberRepository> members =
        std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(pool);
    std::shared_ptr<td_infra::network::identity_store::IdentityStore> identity =
        std::make_shared<td_infra::network::identity_store::IdentityStore>(
            std::make_shared<td_infra_test::MemorySecrets>(),
            std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>());
    std::shared_ptr<TablePresence> presence = std::make_shared<TablePresence>();
    // Two of the roster's dependencies are null, so tests here must stay on paths that do not use
    // them.
    std::shared_ptr<roster::MemberRosterFacade> roster_facade =
        std::make_shared<roster::MemberRosterFacade>(members, nullptr, nullptr, identity, presence);
    // Lets a plain test body wait for coroutines through block_on. Being declared last, it is
    // destroyed first, while the stores its work may touch still exist.
    tdlib::async::Runtime rt{tdlib::async::Runtime::Options{.worker_threads = 1}};

    // Passing false leaves out the setup facade, which is how the refresh failure is provoked.
    // Even when present, the facade is built from null parts, so it serves only calls that need
    // none of them.
    DaemonApiState state(bool with_space_setup = true) {
        auto setup = with_space_setup ? std::make_shared<td_application::facade::space_setup::facade::SpaceSetupFacade>(
                                            nullptr, nullptr, nullptr, nullptr, nullptr)
                                      : nullptr;
        auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(roster_facade, setup);
        return DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
    }
    void add_member(std::string id, std::string name, const td_core::IdentityFingerprint& fp) {
        td_core::SpaceMember m{td_core::DeviceId(id), std::move(name), fp, tdlib::time::UtcDateTime::from_unix_seconds(0).value(), {}};
        // ASSERT_TRUE returns from this helper only, so after a failed insert the calling test
        // still runs on.
        ASSERT_TRUE(rt.block_on(members->upsert(m)).has_value());
    }
    static td_core::IdentityFingerprint fp(std::string_view s) { return td_core::IdentityFingerprint::parse(s).value(); }

    // Each route lambda captures its own copy of the state, so fields such as started_at must be
    // set before this call; later changes to the caller's object are not seen.
    static tdlib::http::Handler handlers(DaemonApiState s) {
        tdlib::http::Router r;
        r.route("GET", "/status", [s](tdlib::http::Request&) { return routes::status(s); })
            .route("GET", "/peers", [s](tdlib::http::Request&) { return routes::peers(s); })
            .route("GET", "/paired-devices", [s](tdlib::http::Request&) { return routes::paired_devices(s); })
            .route("POST", "/presence/refresh", [s](tdlib::http::Request&) { return routes::refresh_presence(s); });
        r.merge(routes::health_router(s));
        // Turning the router into a handler consumes it, so every route and merge has to come
        // first.
        return std::move(r).into_handler();
    }
};

TEST_F(Daemon, HealthAndStatus) {
    auto s = state();
    s.started_at = std::chrono::steady_clock::now();
    auto later = state();
    // Uptime is cut to whole seconds, not rounded: 61,500 ms must be reported as 61.
    later.started_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(61'500);
    Served fresh(handlers(s)), old(handlers(later));
    Client c(fresh.port), c2(old.port);

    auto health = c.send("GET", "/health");
    EXPECT_EQ(health.body(), R"({"status":"ok","packageVersion":"0.6.0","apiRevision":"setup-pairing-http-routes-v2-event-wired"})");
    EXPECT_EQ(health["Content-Type"], "application/json");
    EXPECT_EQ(c.send("GET", "/status").body(),
              R"({"packageVersion":"0.6.0","apiRevision":"setup-pairing-http-routes-v2-event-wired","uptimeSeconds":0,"workers":[]})");
    EXPECT_EQ(nlohmann::json::parse(c2.send("GET", "/status").body())["uptimeSeconds"], 61);
    // A clock reading five seconds before the start gives 0 instead of a negative or wrapped
    // unsigned value.
    EXPECT_EQ(StatusResponse::create(s.started_at, s.started_at - std::chrono::seconds(5)).uptime_seconds, 0u);
}

TEST_F(Daemon, PeersAndPairedDevicesFromTheRoster) {
    Served s(handlers(state()));
    Client c(s.port);
    EXPECT_EQ(c.send("GET", "/paired-devices").body(), "[]");
    EXPECT_EQ(c.send("GET", "/peers").body(), "[]");

    auto own = rt.block_on(identity->create()).value();
    // The "self" row carries the local identity's own fingerprint. It is stored like the others,
    // yet both expected lists leave it out.
    add_member("self", "This laptop", own);
    // The empty name shows where the routes differ: /peers turns it into null, while
    // /paired-devices keeps the empty string.
    add_member("p1", "", fp("ZZZZ1234EFGH5678"));
    add_member("p2", "Desk", fp("YYYY1234EFGH5678"));
    presence->states = {{"p1", PresenceState::Online}, {"p2", PresenceState::Offline}};

    EXPECT_EQ(c.send("GET", "/peers").body(),
              R"([{"peerId":"p1","deviceName":null,"addresses":[],"isPaired":true,"connected":true,"pairingState":"Trusted"},)"
              R"({"peerId":"p2","deviceName":"Desk","addresses":[],"isPaired":true,"connected":false,"pairingState":"Trusted"}])");
    EXPECT_EQ(c.send("GET", "/paired-devices").body(),
              R"([{"peerId":"p1","deviceName":"","pairingState":"Trusted","lastSeenAtMs":null,"connected":true},)"
              R"({"peerId":"p2","deviceName":"Desk","pairingState":"Trusted","lastSeenAtMs":null,"connected":false}])");

    // The generic form has its keys in ascending order.
    auto snapshots = rt.block_on(list_peer_snapshots(state())).value();
    // The keys are sorted here, while the HTTP body above starts with peerId, so the two texts
    // differ although the data is the same.
    EXPECT_EQ(peer_snapshots_to_json(snapshots)->dump(),
              R"([{"addresses":[],"connected":true,"deviceName":null,"isPaired":true,"pairingState":"Trusted","peerId":"p1"},)"
              R"({"addresses":[],"connected":false,"deviceName":"Desk","isPaired":true,"pairingState":"Trusted","peerId":"p2"}])");
}

TEST_F(Daemon, FailuresAnswerWithoutDetail) {
    // Draining the capture first keeps events logged earlier out of the error count below.
    auto& logs = td_test::log_capture();
    (void)logs.take();
    Served with(handlers(state())), without(handlers(state(false)));
    Client c(with.port), c2(without.port);
    // No member has been added yet, so all the totals are zero.
    EXPECT_EQ(c.send("POST", "/presence/refresh").body(), R"({"total":0,"online":0,"offline":0,"errors":0})");

    auto refused = c2.send("POST", "/presence/refresh");
    EXPECT_EQ(refused.result_int(), 500u);
    EXPECT_EQ(refused.body(), R"({"error":"internal_error"})");
    EXPECT_EQ(refused["Content-Type"], "application/json");
    std::vector<td_test::CapturedEvent> errors;
    for (auto& e : logs.take())
        if (e.level == tdlib::log::Level::Error) errors.push_back(e);
    // Must be fatal, because the lines below index errors[0].
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "daemon API request failed");
    EXPECT_EQ(errors[0].target, "td_webserver::api::routes");
    // The reason goes to the log only; the client sees just the generic internal_error body.
    EXPECT_EQ(errors[0].field("error"), "space setup facade unavailable");

    // A stored name that is not UTF-8 cannot be written: 500 in plain text, not a crash.
    add_member("bad", std::string("bad\xff", 4), fp("XXXX1234EFGH5678"));
    auto bad = c.send("GET", "/peers");
    EXPECT_EQ(bad.result_int(), 500u);
    EXPECT_EQ(bad["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_FALSE(bad.body().empty());
}

TEST(QueryRecords, ThroughRealHttp) {
    using query::PaginationParams;
    using query::SearchQueryParams;
    tdlib::http::Router r;
    r.route("GET", "/search/query", [](tdlib::http::Request& req) -> awaitable<tdlib::http::Response> {
        auto p = tdlib::http::read_query<SearchQueryParams>(req.query());
        if (!p) co_return tdlib::http::query_error_response(p.error());
        // ordered_json keeps insertion order, which lets the cases compare the body as exact text.
        nlohmann::ordered_json j{{"query", p->query}, {"limit", p->limit}, {"offset", p->offset}};
        // An absent optional becomes null, while a present but empty one stays an empty string, so
        // "operator=" yields "".
        j["operator"] = p->operator_ ? nlohmann::ordered_json(*p->operator_) : nullptr;
        j["fromMs"] = p->from_ms ? nlohmann::ordered_json(*p->from_ms) : nullptr;
        co_return tdlib::http::text_response(200, j.dump());
    });
    r.route("GET", "/clipboard/entries", [](tdlib::http::Request& req) -> awaitable<tdlib::http::Response> {
        auto p = tdlib::http::read_query<PaginationParams>(req.query());
        if (!p) co_return tdlib::http::query_error_response(p.error());
        co_return tdlib::http::text_response(200, std::to_string(p->limit) + "," + std::to_string(p->offset));
    });
    Served s(std::move(r).into_handler());
    Client c(s.port);
    const std::string prefix = "Failed to deserialize query string: ";
    // The targets pin down the parsing rules. "%2B20" decodes to "+20" and reads as 20, whereas a
    // bare "+" is a space. "Limit" is ignored because keys are case-sensitive, but a repeated
    // "limit" is refused. 4294967296, which is 2^32, is too large for the search limit yet
    // accepted by the entries limit. fromMs may be negative, but an empty value is an error, not
    // an absent one.
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/search/query", 400, prefix + "missing field `query`"},
        {"/search/query?query=cat", 200, R"({"query":"cat","limit":50,"offset":0,"operator":null,"fromMs":null})"},
        {"/search/query?query=a+b&limit=%2B20&Limit=3", 200, R"({"query":"a b","limit":20,"offset":0,"operator":null,"fromMs":null})"},
        {"/search/query?query=a&limit=-1", 400, prefix + "invalid digit found in string"},
        {"/search/query?query=a&limit=4294967296", 400, prefix + "number too large to fit in target type"},
        {"/search/query?query=a&fromMs=", 400, prefix + "cannot parse integer from empty string"},
        {"/search/query?query=a&fromMs=-5&operator=", 200, R"({"query":"a","limit":50,"offset":0,"operator":"","fromMs":-5})"},
        {"/search/query?query=a&limit=1&limit=2", 400, prefix + "duplicate field `limit`"},
        {"/clipboard/entries", 200, "50,0"},
        {"/clipboard/entries?limit=4294967296&offset=%2B7", 200, "4294967296,7"},
        {"/clipboard/entries?limit=-1", 400, prefix + "invalid digit found in string"},
    };
    for (const auto& k : cases) {
        // All cases share the same checks, so the trace names the target that failed.
        SCOPED_TRACE(k.target);
        auto res = c.send("GET", k.target);
        EXPECT_EQ(res.result_int(), k.status);
        EXPECT_EQ(res.body(), k.body);
        if (k.status == 400) {
            EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");
        }
    }
}

}  // namespace

}  // namespace tests_routes_test

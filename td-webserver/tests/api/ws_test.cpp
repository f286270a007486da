// The WebSocket endpoint over a real server, the real hub and a real SQLite roster: the upgrade's
// checks, the session's subscriptions and snapshots, forwarding, the heartbeat, and the two
// producers that publish on the hub (the host-event emitter and the pairing-completion forwarder).
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "td_application/facade/search/facade.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/network/local_identity_placeholder.hpp"
#include "td_test/eventually.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/ws_client.hpp"
#include "td_webserver/api/event_emitter.hpp"
#include "td_webserver/api/setup_events.hpp"
#include "td_webserver/api/ws.hpp"
#include "td_webserver/security/claims.hpp"

namespace {

using boost::asio::awaitable;
using td_test::http::Client;
using td_test::http::Served;
using namespace td_webserver;
using namespace std::chrono_literals;
namespace roster = td_application::facade::roster::facade;

constexpr security::SecurityState::Secret kSecret = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                                     7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};

class NoPresence final : public td_core::ports::PresencePort {
public:
    awaitable<std::expected<td_core::ports::PresenceState, td_core::PresenceError>> ensure_reachable(const td_core::DeviceId&) override {
        co_return td_core::ports::PresenceState::Unknown;
    }
    awaitable<std::expected<td_core::ports::PresenceState, td_core::PresenceError>> verify_reachable(const td_core::DeviceId&) override {
        co_return td_core::ports::PresenceState::Unknown;
    }
    awaitable<td_core::ports::PresenceState> current_state(const td_core::DeviceId&) override {
        co_return td_core::ports::PresenceState::Unknown;
    }
    tdlib::async::broadcast::Sender<td_core::ports::PresenceChange> changes =
        tdlib::async::broadcast::channel<td_core::ports::PresenceChange>(4).first;
    td_core::ports::PresenceReceiver subscribe() override { return changes.subscribe(); }
};

// The real member table, with listing failures switched on by the test.
class SwitchableMembers final : public td_core::ports::MemberRepositoryPort {
public:
    explicit SwitchableMembers(std::shared_ptr<td_core::ports::MemberRepositoryPort> real) : real_(std::move(real)) {}
    std::atomic<bool> fail{false};
    awaitable<std::expected<std::optional<td_core::SpaceMember>, td_core::MembershipError>> get(const td_core::DeviceId& id) override {
        return real_->get(id);
    }
    awaitable<std::expected<std::vector<td_core::SpaceMember>, td_core::MembershipError>> list() override {
        if (fail) co_return std::unexpected(td_core::MembershipError{td_core::MembershipError::Kind::Repository, "members table gone"});
        auto op = real_->list();
        co_return co_await std::move(op);
    }
    awaitable<std::expected<void, td_core::MembershipError>> upsert(const td_core::SpaceMember& m) override { return real_->upsert(m); }
    awaitable<std::expected<bool, td_core::MembershipError>> remove(const td_core::DeviceId& id) override { return real_->remove(id); }

private:
    std::shared_ptr<td_core::ports::MemberRepositoryPort> real_;
};

// Only the index meta is read by the status snapshot; it can be made unreadable.
class MetaIndex final : public td_core::SearchIndexPort {
public:
    std::atomic<bool> unreadable{false};
    td_core::SearchIndexMeta meta{"search-v2", false, 1000, 2000};
    using E = td_core::SearchIndexError;
    td_core::SearchTask<void> index_entry(const td_core::SearchDocument&, const std::vector<td_core::SearchPosting>&) override {
        co_return std::unexpected(E{E::Kind::Unavailable, {}});
    }
    td_core::SearchTask<void> remove_entry(const td_core::EntryId&) override { co_return std::unexpected(E{E::Kind::Unavailable, {}}); }
    td_core::SearchTask<td_core::SearchPage> search(td_core::SearchQuery) override { co_return std::unexpected(E{E::Kind::Unavailable, {}}); }
    td_core::SearchTask<void> rebuild(td_core::RebuildCollector, tdlib::async::mpsc::Sender<td_core::RebuildProgress>) override {
        co_return std::unexpected(E{E::Kind::Unavailable, {}});
    }
    td_core::SearchTask<td_core::SearchIndexMeta> get_index_meta() override {
        if (unreadable) co_return std::unexpected(E{E::Kind::Internal, "meta row unreadable"});
        co_return meta;
    }
};

std::vector<td_test::CapturedEvent> logged(const std::string& message) {
    std::vector<td_test::CapturedEvent> out;
    for (auto& e : td_test::log_capture().take())
        if (e.message == message) out.push_back(e);
    return out;
}

struct Ws : ::testing::Test {
    td_test::TempDir dir;
    td_infra::db::DbPool pool = td_infra::db::init_db_pool((dir.path() / "tandrel.db").string()).value();
    std::shared_ptr<SwitchableMembers> members =
        std::make_shared<SwitchableMembers>(std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(pool));
    std::shared_ptr<MetaIndex> index = std::make_shared<MetaIndex>();
    std::shared_ptr<security::SecurityState> security =
        std::make_shared<security::SecurityState>(kSecret, std::make_shared<security::RateLimiter>());
    api::DaemonApiState state = api::DaemonApiState::create(
        "local-token",
        std::make_shared<td_application::facade::app_facade::AppFacade>(
            std::make_shared<roster::MemberRosterFacade>(
                members, nullptr, nullptr,
                std::make_shared<td_infra::network::local_identity_placeholder::FileLocalIdentity>(dir.path() / "identity"),
                std::make_shared<NoPresence>()),
            nullptr, nullptr, std::make_shared<td_application::facade::search::SearchFacade>(index)),
        security);
    api::ws::WsOptions options;
    std::optional<Served> served;

    void SetUp() override {
        td_test::log_capture().take();
        security->allow_pid(4242);
    }
    void serve() { served.emplace(api::ws::router(state, options).into_handler(), 3); }

    static std::string token(std::uint32_t pid = 4242) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return security::claims::sign_session_token(
                   {"tandrel-daemon", "frontend", now, now + 300, pid, "gui", "00112233445566778899aabbccddeeff", 2, false}, kSecret)
            .value();
    }
    td_test::ws::Client client() { return td_test::ws::Client(served->port, "/ws?auth=Session%20" + token()); }
    // Publishes on the daemon's hub as a producer would.
    void publish(std::string topic, std::string type, nlohmann::json payload) {
        (void)state.event_hub.send(api::DaemonWsEvent{std::move(topic), std::move(type), std::nullopt, 1234, std::move(payload)});
    }
    // Waits until `n` forwarders listen on the hub.
    bool listeners(std::size_t n) {
        return td_test::eventually([&] { return state.event_hub.receiver_count() == n; });
    }
};

TEST_F(Ws, UpgradeChecksInOrderWithTheirAnswers) {
    serve();
    auto& logs = td_test::log_capture();
    const std::string good = token();
    const std::string stranger = token(777);
    const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string request;
        unsigned status;
        std::string body;  // prefix
        std::string warn;
    } cases[] = {
        {"POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + up + key, 405, "Request method must be `GET`", ""},
        {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key, 400,
         "Connection header did not include 'upgrade'", ""},
        {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: upgrade\r\nSec-WebSocket-Version: 13\r\n" + key, 400,
         "`Upgrade` header did not include 'websocket'", ""},
        {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 8\r\n" + key,
         400, "`Sec-WebSocket-Version` header did not include '13'", ""},
        {"GET /ws HTTP/1.1\r\nHost: x\r\n" + up, 400, "`Sec-WebSocket-Key` header missing", ""},
        {"GET /ws?auth=Session%20" + good + " HTTP/1.0\r\nHost: x\r\n" + up + key, 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present", ""},
        {"GET /ws?auth=%FF HTTP/1.1\r\nHost: x\r\n" + up + key, 400, "Failed to deserialize query string: ", ""},
        {"GET /ws HTTP/1.1\r\nHost: x\r\n" + up + key, 401, R"({"code":"unauthorized","message":"missing_session_token"})", ""},
        {"GET /ws HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + good + "\r\n" + up + key, 401,
         R"({"code":"unauthorized","message":"missing_session_token"})", ""},
        {"GET /ws?auth=" + good + " HTTP/1.1\r\nHost: x\r\n" + up + key, 401, R"({"code":"unauthorized","message":"missing_session_token"})", ""},
        {"GET /ws?auth=Session+" + good + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer zzz\r\n" + up + key, 101, "", ""},
        {"GET /ws?auth=Session+bogus HTTP/1.1\r\nHost: x\r\nAuthorization: Session " + good + "\r\n" + up + key, 101, "", ""},
        // The last "auth" wins, and it is not trimmed.
        {"GET /ws?auth=Session+" + good + "&auth=Session+ HTTP/1.1\r\nHost: x\r\n" + up + key, 401,
         R"({"code":"unauthorized","message":"invalid_session_token"})", "WS JWT validation failed"},
        {"GET /ws?auth=Session%20%20" + good + " HTTP/1.1\r\nHost: x\r\n" + up + key, 401,
         R"({"code":"unauthorized","message":"invalid_session_token"})", "WS JWT validation failed"},
        {"GET /ws HTTP/1.1\r\nHost: x\r\nAuthorization: Session " + stranger + "\r\n" + up + key, 401,
         R"({"code":"unauthorized","message":"pid_not_allowed"})", "WS request from non-whitelisted PID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n")));
        logs.take();
        Client http(served->port);
        http.write_raw(c.request + "\r\n");
        auto reply = http.read();
        EXPECT_EQ(reply.result_int(), c.status);
        if (c.status == 101) {
            EXPECT_EQ(reply[boost::beast::http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
            EXPECT_FALSE(reply.count(boost::beast::http::field::sec_websocket_protocol));
            continue;
        }
        EXPECT_TRUE(reply.body().starts_with(c.body)) << reply.body();
        EXPECT_EQ(reply[boost::beast::http::field::content_type],
                  c.body.starts_with("{") ? "application/json" : "text/plain; charset=utf-8");
        if (!c.warn.empty()) {
            auto warn = logs.find(c.warn);
            ASSERT_TRUE(warn.has_value());
            EXPECT_EQ(warn->level, tdlib::log::Level::Warn);
            EXPECT_EQ(warn->target, "td_webserver::api::ws");
        }
    }
    // The limiter counts the pid's requests: the upgrades above made two; 98 more pass, the next is refused.
    for (int i = 0; i < 98; ++i) ASSERT_TRUE(security->rate_limiter()->check("4242"));
    Client http(served->port);
    http.write_raw("GET /ws HTTP/1.1\r\nHost: x\r\nAuthorization: Session " + good + "\r\n" + up + key + "\r\n");
    auto limited = http.read();
    EXPECT_EQ(limited.result_int(), 429u);
    EXPECT_EQ(limited.body(), R"({"error":"rate_limit_exceeded","retryAfterSecs":60})");
    EXPECT_EQ(limited[boost::beast::http::field::content_type], "application/json");
}

// A connection from a process of another user is refused like an unlisted pid and not counted.
TEST_F(Ws, AnotherUsersConnectionIsRefusedUncounted) {
    security = std::make_shared<security::SecurityState>(kSecret, std::make_shared<security::RateLimiter>(),
                                                         security::SecurityState::effective_uid() + 1);
    security->allow_pid(4242);
    state.security = security;
    serve();
    Client http(served->port);
    http.write_raw(td_test::ws::upgrade_request("/ws?auth=Session%20" + token()));
    auto reply = http.read();
    EXPECT_EQ(reply.result_int(), 401u);
    EXPECT_EQ(reply.body(), R"({"code":"unauthorized","message":"pid_not_allowed"})");
    EXPECT_FALSE(security->rate_limiter()->has_key("4242"));
}

TEST_F(Ws, SessionMessagesTable) {
    serve();
    const std::regex status_frame(
        R"(\{"topic":"status","type":"status\.snapshot","sessionId":null,"ts":\d{13},"payload":\{"apiRevision":"setup-pairing-http-routes-v2-event-wired","packageVersion":"0\.6\.0","uptimeSeconds":\d+,"workers":\[\]\}\})");
    const std::string search_frame_payload =
        R"({"lastRebuildCompletedAtMs":2000,"lastRebuildStartedAtMs":1000,"reason":null,"state":"ready"})";
    auto payload_of = [](const std::string& frame) { return nlohmann::json::parse(frame)["payload"].dump(); };
    auto type_of = [](const std::string& frame) { return nlohmann::json::parse(frame)["type"].get<std::string>(); };

    {
        // Repeats and unknown names are dropped; the kept list is logged; one frame comes.
        auto c = client();
        td_test::log_capture().take();
        c.send_text(R"({"action":"subscribe","topics":["status","status","bogus","Status"]})");
        auto frame = c.read();
        ASSERT_TRUE(frame.has_value());
        EXPECT_TRUE(std::regex_match(*frame, status_frame)) << *frame;
        auto info = logged("websocket client subscribed to topics");
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].field("normalized_topics"), R"(["status"])");
        EXPECT_EQ(info[0].field("requested_topics"), R"({"action":"subscribe","topics":["status","status","bogus","Status"]})");
        EXPECT_EQ(info[0].level, tdlib::log::Level::Info);
        ASSERT_TRUE(info[0].span);
        EXPECT_EQ(info[0].span->name, "daemon.ws.connection");

        // Ignored: other actions, binary messages, an empty list; the connection stays and sends nothing.
        c.send_text(R"({"action":"unsubscribe","topics":["status"]})");
        c.send_text(R"({"action":"Subscribe","topics":["status"]})");
        c.send_binary(R"({"action":"subscribe","topics":["status"]})");
        c.send_text(R"({"action":"subscribe","topics":[]})");
        c.send_text(R"(["subscribe",["peers","paired-devices","search","clipboard"]])");
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) got.push_back(c.read().value_or("closed"));
        EXPECT_EQ(type_of(got[0]), "peers.snapshot");
        EXPECT_EQ(payload_of(got[0]), "[]");
        EXPECT_EQ(type_of(got[1]), "paired-devices.snapshot");
        EXPECT_EQ(payload_of(got[1]), "[]");
        EXPECT_EQ(type_of(got[2]), "search.status_snapshot");
        EXPECT_EQ(payload_of(got[2]), search_frame_payload);
        auto later = logged("websocket client subscribed to topics");
        ASSERT_EQ(later.size(), 2u);  // the empty list and the array form
        EXPECT_EQ(later[0].field("normalized_topics"), "[]");
        EXPECT_EQ(later[1].field("normalized_topics"), R"(["peers","paired-devices","search","clipboard"])");
    }

    // Messages that end the session, each on a connection of its own.
    struct Ending {
        std::string message;
        bool fail_roster = false;
        std::vector<std::string> types_before;  // snapshots sent before the end
    } endings[] = {
        {"not json", false, {}},
        {R"({"action":"subscribe"})", false, {}},
        {R"({"action":"subscribe","topics":"status"})", false, {}},
        {R"({"action":"subscribe","action":"subscribe","topics":["status"]})", false, {}},
        {R"({"action":"subscribe","topics":["peers","search","status"]})", true, {}},
        {R"({"action":"subscribe","topics":["status","search","peers"]})", true, {"status.snapshot", "search.status_snapshot"}},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.message);
        members->fail = e.fail_roster;
        auto c = client();
        td_test::log_capture().take();
        c.send_text(e.message);
        std::vector<std::string> types;
        while (auto f = c.read()) types.push_back(type_of(*f));
        EXPECT_EQ(types, e.types_before);
        ASSERT_TRUE(td_test::eventually([] { return td_test::log_capture().find("daemon websocket connection closed").has_value(); }));
        auto warn = logged("failed to handle websocket client message");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field("error"), e.fail_roster ? "failed to list members: membership repository failure: members table gone"
                                                       : "invalid websocket request payload");
        EXPECT_TRUE(listeners(0));
    }
    members->fail = false;

    // An unreadable index meta drops only the search snapshot; the connection stays.
    index->unreadable = true;
    auto c = client();
    td_test::log_capture().take();
    c.send_text(R"({"action":"subscribe","topics":["search","status"]})");
    EXPECT_TRUE(std::regex_match(c.read().value_or(""), status_frame));
    auto warn = logged("search ws snapshot: failed to read status");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("error"), "search failed: meta row unreadable");
    c.send_text(R"({"action":"subscribe","topics":["status"]})");
    EXPECT_TRUE(std::regex_match(c.read().value_or(""), status_frame));
}

}  // namespace

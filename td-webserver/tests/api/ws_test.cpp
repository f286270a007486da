// The WebSocket endpoint over a real server, the real hub and a real SQLite roster: the upgrade's
// checks, the session's subscriptions and snapshots, forwarding, the heartbeat, and the two
// producers that publish on the hub (the host-event emitter and the pairing-completion forwarder).
#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "td_application/facade/search/facade.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/network/identity_store.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "support/memory_secrets.hpp"
#include "td_test/eventually.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/ws_client.hpp"
#include "td_webserver/api/event_emitter.hpp"
#include "td_webserver/api/setup_events.hpp"
#include "td_webserver/api/ws.hpp"
#include "td_webserver/security/claims.hpp"

namespace api_ws_test {

namespace {

using boost::asio::awaitable;
using td_test::http::Client;
using td_test::http::Served;
using namespace td_webserver;
using namespace std::chrono_literals;
namespace roster = td_application::facade::roster::facade;
using Notice = td_application::pairing_inbound::PairingCompletionNotice;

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
    td_core::SearchTask<td_core::CatchUpPage> entries_after(std::int64_t, std::uint32_t) override {
        co_return std::unexpected(E{E::Kind::Unavailable, {}});
    }
    td_core::SearchTask<void> set_caught_up(std::int64_t) override { co_return std::unexpected(E{E::Kind::Unavailable, {}}); }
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
    // Every refusal logged: the rows look at the warning of each (the throttle is tested on its own).
    std::shared_ptr<security::SecurityState> security = std::make_shared<security::SecurityState>(
        kSecret, std::make_shared<security::RateLimiter>(), security::SecurityState::effective_uid(), nullptr, std::chrono::milliseconds(0));
    api::DaemonApiState state = api::DaemonApiState::create(
        "local-token",
        std::make_shared<td_application::facade::app_facade::AppFacade>(
            std::make_shared<roster::MemberRosterFacade>(
                members, nullptr, nullptr,
                std::make_shared<td_infra::network::identity_store::IdentityStore>(
                    std::make_shared<td_infra_test::MemorySecrets>(),
                    std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>()),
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
    // Publishes 256 KiB clipboard events until `stop`: a client that reads nothing soon stops the writer.
    std::thread flood(std::atomic<bool>& stop) {
        return std::thread([this, &stop] {
            const std::string big(256 * 1024, 'x');
            while (!stop) {
                publish("clipboard", "clipboard.new_content", {{"preview", big}});
                std::this_thread::sleep_for(1ms);
            }
        });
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
            EXPECT_EQ(reply["Sec-WebSocket-Accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
            EXPECT_FALSE(reply.count("Sec-WebSocket-Protocol"));
            continue;
        }
        EXPECT_TRUE(reply.body().starts_with(c.body)) << reply.body();
        EXPECT_EQ(reply["Content-Type"],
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
    EXPECT_EQ(limited["Content-Type"], "application/json");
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
        EXPECT_EQ(info[0].field("action"), "subscribe");
        EXPECT_EQ(info[0].field("requested_count"), "4");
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

// Which client gets what: the subscription filter, the pairing remap, the emitter's payloads, a
// payload that cannot be written, and the setup events.
TEST_F(Ws, ForwardingPayloadsAndSetupEvents) {
    serve();
    auto subscribe = [&](std::vector<std::string> topics) {
        auto c = std::make_unique<td_test::ws::Client>(served->port, "/ws?auth=Session%20" + token());
        c->send_text(nlohmann::json{{"action", "subscribe"}, {"topics", topics}}.dump());
        return c;
    };
    auto pairing = subscribe({"pairing"});
    auto both = subscribe({"pairing", "pairing/session"});
    auto session_only = subscribe({"pairing/session"});
    auto clip = subscribe({"clipboard", "file-transfer", "setup", "status"});
    ASSERT_EQ(nlohmann::json::parse(clip->read().value())["type"], "status.snapshot");
    ASSERT_TRUE(listeners(4));
    // Every client's subscription is in place once its subscribe was handled.
    std::size_t subscribed = 0;
    ASSERT_TRUE(td_test::eventually([&] {
        subscribed += logged("websocket client subscribed to topics").size();
        return subscribed == 4;
    }));
    td_test::log_capture().take();

    publish("pairing", "pairing.updated", {{"sessionId", "s1"}});
    publish("pairingX", "pairing.updated", nlohmann::json::object());
    publish("pairing/session", "pairing.session_opened", {{"a", 1}});
    publish("pairing/verification", "pairing.verification_required", {{"kind", "verifying"}, {"stage", "old"}, {"code", "12"}});
    publish("pairing/verification", "pairing.verification_required", {{"kind", "Verifying"}});
    publish("pairing/verification", "pairing.verification_required", {{"kind", "complete"}});
    publish("pairing/verification", "pairing.verification_required", {{"kind", "failed"}, {"error", "x"}});
    publish("pairing/verification", "pairing.verification_required", nlohmann::json::array({"kind"}));
    publish("pairing", "pairing.end", nlohmann::json::object());

    auto frames_until_end = [](td_test::ws::Client& c) {
        std::vector<std::string> out;
        for (;;) {
            auto f = nlohmann::json::parse(c.read().value());
            out.push_back(f["topic"].get<std::string>() + " " + f["type"].get<std::string>() + " " + f["payload"].dump());
            if (f["type"] == "pairing.end") return out;
        }
    };
    const std::vector<std::string> all_pairing = {
        R"(pairing pairing.updated {"sessionId":"s1"})",
        R"(pairing/session pairing.session_opened {"a":1})",
        R"(pairing/verification pairing.updated {"code":"12","kind":"verifying","stage":"verifying"})",
        R"(pairing/verification pairing.verification_required {"kind":"Verifying"})",
        R"(pairing/verification pairing.complete {"kind":"complete"})",
        R"(pairing/verification pairing.failed {"error":"x","kind":"failed"})",
        R"(pairing/verification pairing.verification_required ["kind"])",
        R"(pairing pairing.end {})",
    };
    EXPECT_EQ(frames_until_end(*pairing), all_pairing);
    EXPECT_EQ(frames_until_end(*both), all_pairing);
    // "pairing/session" alone: its own topic only (the end marker is not sent to it).
    publish("pairing/session", "pairing.end", nlohmann::json::object());
    EXPECT_EQ(frames_until_end(*session_only),
              (std::vector<std::string>{R"(pairing/session pairing.session_opened {"a":1})", R"(pairing/session pairing.end {})"}));
    bool listed_both = false;
    for (auto& e : logged("forwarding daemon websocket event to subscribed client"))
        if (e.field("event_topic") == "pairing/session" && e.field("matched_topics") == R"(["pairing","pairing/session"])")
            listed_both = true;
    EXPECT_TRUE(listed_both);

    // The emitter's four events, with nobody else in the way.
    api::event_emitter::DaemonApiEventEmitter emitter(state.event_hub);
    EXPECT_TRUE(emitter.emit(td_core::ClipboardNewContent{"e1", "hello", td_core::ContentOrigin::Remote}).has_value());
    EXPECT_TRUE(emitter.emit(td_core::ClipboardNewContent{"e2", "hi", td_core::ContentOrigin::Local}).has_value());
    EXPECT_TRUE(emitter.emit(td_core::ClipboardIncomingPending{"e3", "dev", std::nullopt, {"a.txt", "b.png"}}).has_value());
    EXPECT_TRUE(emitter.emit(td_core::ClipboardIncomingPending{"e4", "dev", 0, {}}).has_value());
    EXPECT_TRUE(emitter.emit(td_core::TransferStatusChanged{"t1", "e5", "pending", std::nullopt}).has_value());
    EXPECT_TRUE(emitter.emit(td_core::TransferStatusChanged{"t1", "e5", "failed", "disk full"}).has_value());
    EXPECT_TRUE(emitter.emit(td_core::TransferProgress{"t2", "peer", std::nullopt, td_core::TransferDirection::Receiving, 10, std::nullopt})
                    .has_value());
    EXPECT_TRUE(emitter.emit(td_core::TransferProgress{"t2", "peer", "e6", td_core::TransferDirection::Sending, 10, 20}).has_value());
    // A text that is not UTF-8 cannot be written: dropped with a warning, the next one still comes.
    publish("clipboard", "clipboard.new_content", {{"preview", std::string("\xff\xfe")}});
    publish("setup", "setup.marker", nlohmann::json::object());
    const std::vector<std::string> expected = {
        R"(clipboard clipboard.new_content {"entryId":"e1","origin":"remote","preview":"hello"})",
        R"(clipboard clipboard.new_content {"entryId":"e2","origin":"local","preview":"hi"})",
        R"(clipboard clipboard.incoming_pending {"entryId":"e3","filenames":["a.txt","b.png"],"fromDevice":"dev"})",
        R"(clipboard clipboard.incoming_pending {"entryId":"e4","filenames":[],"fromDevice":"dev","totalBytes":0})",
        R"(file-transfer file-transfer.status_changed {"entryId":"e5","status":"pending","transferId":"t1"})",
        R"(file-transfer file-transfer.status_changed {"entryId":"e5","reason":"disk full","status":"failed","transferId":"t1"})",
        R"(file-transfer file-transfer.progress {"bytesTransferred":10,"direction":"Receiving","entryId":null,"peerId":"peer","totalBytes":null,"transferId":"t2"})",
        R"(file-transfer file-transfer.progress {"bytesTransferred":10,"direction":"Sending","entryId":"e6","peerId":"peer","totalBytes":20,"transferId":"t2"})",
        R"(setup setup.marker {})",
    };
    std::vector<std::string> got;
    while (got.size() < expected.size()) {
        auto f = nlohmann::json::parse(clip->read().value());
        EXPECT_TRUE(f["sessionId"].is_null());
        got.push_back(f["topic"].get<std::string>() + " " + f["type"].get<std::string>() + " " + f["payload"].dump());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(logged("failed to serialize websocket event").size(), 1u);

    // Setup events through the forwarder; the "pairing" client gets none of them.
    auto notices = tdlib::async::broadcast::channel<Notice>(16);
    tdlib::async::CancellationToken stop;
    auto forwarder = served->rt.spawn(api::setup_events::pairing_completion_forwarder("sponsor-1", stop, std::move(notices.second),
                                                                                       state.event_hub));
    ASSERT_TRUE(notices.first.send(Notice{Notice::JoinerAdmitted{"joiner-7", "Laptop", "FP"}}).has_value());
    ASSERT_TRUE(notices.first.send(Notice{Notice::PairingFailed{"passphrase mismatch"}}).has_value());
    EXPECT_EQ(nlohmann::json::parse(clip->read().value())["payload"].dump(),
              R"({"joinerDeviceId":"joiner-7","reason":null,"sponsorDeviceId":"sponsor-1","success":true})");
    EXPECT_EQ(nlohmann::json::parse(clip->read().value())["payload"].dump(),
              R"({"joinerDeviceId":null,"reason":"passphrase mismatch","sponsorDeviceId":"sponsor-1","success":false})");
    publish("pairing", "pairing.end", nlohmann::json::object());
    EXPECT_EQ(nlohmann::json::parse(pairing->read().value())["type"], "pairing.end");
    stop.cancel();
    (void)served->rt.block_on(forwarder.join());
    EXPECT_EQ(logged("pairing-completion forwarder cancelled").size(), 1u);
    // Nothing is announced after the stop.
    (void)notices.first.send(Notice{Notice::PairingFailed{"late"}});
    publish("setup", "setup.marker", nlohmann::json::object());
    EXPECT_EQ(nlohmann::json::parse(clip->read().value())["type"], "setup.marker");

    // With nobody connected the emitter still succeeds.
    pairing.reset(), both.reset(), session_only.reset(), clip.reset();
    ASSERT_TRUE(listeners(0));
    EXPECT_TRUE(emitter.emit(td_core::ClipboardNewContent{"e9", "x", td_core::ContentOrigin::Local}).has_value());
}

// The forwarder on its own: a lag is reported with its size, a closed broadcast ends it.
TEST_F(Ws, PairingCompletionForwarderLagAndClose) {
    auto notices = tdlib::async::broadcast::channel<Notice>(16);
    auto hub_rx = state.event_hub.subscribe();
    tdlib::async::Runtime rt({.worker_threads = 1});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(notices.first.send(Notice{Notice::PairingFailed{"r" + std::to_string(i)}}).has_value());
    {
        auto drop = std::move(notices.first);
    }
    rt.block_on(api::setup_events::pairing_completion_forwarder("me", tdlib::async::CancellationToken(), std::move(notices.second),
                                                                state.event_hub));
    auto events = td_test::log_capture().take();
    std::vector<td_test::CapturedEvent> lag;
    bool closed = false;
    for (auto& e : events) {
        if (e.message == "pairing-completion forwarder lagged \u2014 some events dropped") lag.push_back(e);
        closed |= e.message == "pairing-completion forwarder: facade broadcast closed, exiting" && e.level == tdlib::log::Level::Debug;
    }
    ASSERT_EQ(lag.size(), 1u);
    EXPECT_EQ(lag[0].field("skipped"), "4");
    EXPECT_EQ(lag[0].level, tdlib::log::Level::Warn);
    EXPECT_TRUE(closed);
    int announced = 0;
    while (hub_rx.try_recv()) ++announced;
    EXPECT_EQ(announced, 16);
}

// Server frames (unmasked) from raw bytes: opcode and payload, in order; a partial tail is left out.
std::vector<std::pair<int, std::string>> parse_frames(const std::string& bytes) {
    std::vector<std::pair<int, std::string>> out;
    std::size_t i = 0;
    while (i + 2 <= bytes.size()) {
        const int opcode = static_cast<unsigned char>(bytes[i]) & 0x0f;
        std::uint64_t len = static_cast<unsigned char>(bytes[i + 1]) & 0x7f;
        std::size_t at = i + 2;
        if (len == 126 || len == 127) {
            const int n = len == 126 ? 2 : 8;
            if (at + n > bytes.size()) break;
            len = 0;
            for (int k = 0; k < n; ++k) len = (len << 8) | static_cast<unsigned char>(bytes[at + k]);
            at += n;
        }
        if (at + len > bytes.size()) break;
        out.emplace_back(opcode, bytes.substr(at, len));
        i = at + len;
    }
    return out;
}

TEST_F(Ws, HeartbeatPingsAndStaleClients) {
    options.heartbeat_interval = 40ms;
    // Far above the interval: a loaded machine may answer a ping late without the client being stale.
    options.heartbeat_deadline = 1s;
    // Apart from the deadline, so that which of the two closes a stale client shows.
    options.stale_close_grace = 2s;
    serve();

    // A client that reads answers every ping and stays over many intervals.
    {
        auto c = client();
        std::atomic<int> pings = 0;
        c.on_control([&](auto kind) { pings += kind == td_test::ws::Control::ping; });
        c.send_text(R"({"action":"subscribe","topics":["clipboard"]})");
        ASSERT_TRUE(listeners(1));
        std::thread reader([&] {
            while (auto f = c.read())
                if (nlohmann::json::parse(*f)["type"] == "test.end") break;
        });
        const bool answered = td_test::eventually([&] { return pings >= 15; }, 30s);
        publish("clipboard", "test.end", nlohmann::json::object());
        reader.join();  // ends on the event, or at once when the connection was closed
        ASSERT_TRUE(answered);
        EXPECT_FALSE(td_test::log_capture().find("heartbeat: client missed pong, closing stale connection").has_value());
    }
    ASSERT_TRUE(td_test::eventually([] { return td_test::log_capture().find("daemon websocket connection closed").has_value(); }));
    td_test::log_capture().take();

    // A client that neither reads nor answers: closed after the deadline although its socket is
    // full; after the close frame nothing more is sent.
    td_test::ws::RawClient raw(served->port, "/ws?auth=Session%20" + token());
    ASSERT_EQ(raw.reply().result_int(), 101u);
    raw.send(td_test::ws::frame(0x1, R"({"action":"subscribe","topics":["clipboard"]})"));
    ASSERT_TRUE(listeners(1));
    std::atomic<bool> stop = false;
    std::thread producer = flood(stop);
    ASSERT_TRUE(td_test::eventually(
        [] { return td_test::log_capture().find("heartbeat: client missed pong, closing stale connection").has_value(); }, 60s));
    const auto stale_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(td_test::eventually([] { return td_test::log_capture().find("daemon websocket connection closed").has_value(); }, 60s));
    // Its writer is stuck on the full socket, so the close frame never goes out: the socket is
    // closed under it once the grace is over, and not before.
    EXPECT_GE(std::chrono::steady_clock::now() - stale_at, options.stale_close_grace - 300ms);
    stop = true;
    producer.join();
    EXPECT_TRUE(listeners(0));
    // What reached the socket: pings and events, then at most a close frame, which is the last.
    const std::string bytes = raw.read_until_closed();
    auto frames = parse_frames(bytes);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().first, 0x9);  // the first ping went out at once
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_NE(frames[i].first, 0x8) << "frame after the close frame";
    td_test::log_capture().take();

    // A client that reads nothing and sends pongs of its own, empty or guessed: none answers a
    // ping it was sent, so the deadline closes it all the same.
    td_test::ws::RawClient pongs(served->port, "/ws?auth=Session%20" + token());
    ASSERT_EQ(pongs.reply().result_int(), 101u);
    std::atomic<bool> stop_pongs = false;
    std::thread ponger([&] {
        for (int n = 0; !stop_pongs; ++n) {
            try {
                pongs.send(td_test::ws::frame(0xA, n % 2 ? "" : std::to_string(n)));
            } catch (const std::exception&) {
                break;  // closed
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(td_test::eventually([] { return td_test::log_capture().find("daemon websocket connection closed").has_value(); }, 60s));
    stop_pongs = true;
    ponger.join();
    EXPECT_TRUE(td_test::log_capture().find("heartbeat: client missed pong, closing stale connection").has_value());
}

// A client that reads nothing after a burst of subscribes: the session waits to queue their
// snapshots behind a writer the client never drains, and the heartbeat's deadline closes it all
// the same.
TEST_F(Ws, AClientThatReadsNothingIsClosedAtTheDeadlineWhateverItSent) {
    options.heartbeat_interval = 40ms;
    options.heartbeat_deadline = 1s;
    serve();
    td_test::ws::RawClient raw(served->port, "/ws?auth=Session%20" + token());
    ASSERT_EQ(raw.reply().result_int(), 101u);
    raw.send(td_test::ws::frame(0x1, R"({"action":"subscribe","topics":["clipboard"]})"));
    ASSERT_TRUE(listeners(1));
    ASSERT_TRUE(td_test::eventually([] { return !logged("websocket client subscribed to topics").empty(); }));
    // Large events stop the writer on the unread socket and fill the event queue.
    std::atomic<bool> stop = false;
    std::thread producer = flood(stop);
    // Each answered by a snapshot: many more than the queue holds, few enough bytes for the
    // socket buffers to take them at once.
    std::string burst;
    for (int i = 0; i < 600; ++i) burst += td_test::ws::frame(0x1, R"({"action":"subscribe","topics":["status"]})");
    raw.send(burst);
    const bool closed = td_test::eventually([] { return td_test::log_capture().find("daemon websocket connection closed").has_value(); }, 30s);
    stop = true;
    producer.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(td_test::log_capture().find("heartbeat: client missed pong, closing stale connection").has_value());
    EXPECT_TRUE(listeners(0));
}

// A client that pauses reading falls behind: a lag warning with the number skipped, then the
// newest events; another client gets every event.
TEST_F(Ws, SlowClientLagsWhileAnotherGetsEverything) {
    // The slow client answers no ping while it reads nothing, and on a loaded machine the flood
    // can outlast the heartbeat deadline: keep the heartbeat's time still, it is tested above.
    options.monotonic = std::make_shared<tdlib::async::ManualMonotonicClock>();
    serve();
    auto slow = client();
    auto fast = client();
    td_test::log_capture().take();
    slow.send_text(R"({"action":"subscribe","topics":["clipboard"]})");
    fast.send_text(R"({"action":"subscribe","topics":["clipboard"]})");
    ASSERT_TRUE(listeners(2));
    // The hub counts a client from its connection on; its topics apply once its subscribe is handled.
    std::size_t subscribed = 0;
    ASSERT_TRUE(td_test::eventually([&] {
        subscribed += logged("websocket client subscribed to topics").size();
        return subscribed == 2;
    }));
    const int total = 5000;
    const std::string filler(32 * 1024, 'f');
    std::atomic<int> fast_got = 0;
    std::atomic<bool> reader_stopped = false;
    std::thread fast_reader([&] {
        while (fast_got < total) {
            auto f = fast.read();
            ASSERT_TRUE(f.has_value());
            ASSERT_EQ(nlohmann::json::parse(*f)["payload"]["n"], fast_got.load());
            ++fast_got;
        }
    });
    std::thread watch([&] {
        fast_reader.join();
        reader_stopped = true;
    });
    // 5000 events of 32 KiB (160 MiB) pass while one client reads nothing: only bounded queues
    // stand between them and the stalled socket.
    td_test::reset_peak(::getpid());
    const double rss_before = td_test::status_mib(::getpid(), "VmRSS");
    for (int n = 0; n < total && !reader_stopped; ++n) {
        // Paced by the reading client, which so never falls 64 events behind on the hub; a reader
        // that failed ends the loop instead of leaving it waiting.
        while (n - fast_got > 8 && !reader_stopped) std::this_thread::yield();
        publish("clipboard", "clipboard.new_content", {{"n", n}, {"fill", filler}});
    }
    watch.join();
    ASSERT_EQ(fast_got.load(), total);
    if (td_test::kResidentSizeIsOurs) {
        const double growth = td_test::status_mib(::getpid(), "VmHWM") - rss_before;
        EXPECT_LT(growth, 48.0) << "peak resident memory grew by " << growth << " MiB";
    }
    int last = -1;
    while (last != total - 1) {
        auto f = slow.read();
        ASSERT_TRUE(f.has_value());
        last = nlohmann::json::parse(*f)["payload"]["n"];
    }
    auto lag = logged("websocket client lagged behind daemon event stream");
    ASSERT_FALSE(lag.empty());
    EXPECT_GT(std::stoi(lag[0].field("skipped")), 0);
}

}  // namespace

}  // namespace api_ws_test

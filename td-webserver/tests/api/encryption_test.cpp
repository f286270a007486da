// The encryption routes in process over real HTTP: the real space-access adapter over a key slot
// file and an in-memory secret store, the real setup-status file.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "api/encryption.hpp"
#include "real_session.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"

namespace api_encryption_test {

namespace {

using namespace td_webserver::api;
using td_test::http::Client;
using td_test::http::Served;
using Json = nlohmann::ordered_json;

// Members are built in declaration order and each uses those above it: the session gets the
// directory's path, the state takes the session's facade, and the server is given a handler over
// that state. Destruction runs the other way, so the server is gone before anything its routes
// use.
struct Encryption : ::testing::Test {
    td_test::TempDir dir;
    td_webserver_test::RealSession session{dir.path()};
    // This is the session's own store, shared by pointer, so a test that sets its failure or
    // clears its values changes what the running server meets on the next request.
    std::shared_ptr<td_infra_test::MemorySecrets> secrets = session.secrets;
    DaemonApiState state = [this] {
        auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(nullptr);
        app->set_encryption(session.facade);
        return DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
    }();
    Served served{encryption::router(state).into_handler()};

    td_test::http::Reply send(const std::string& method, const std::string& path, std::string body = {}) {
        // An empty body goes out with no Content-Type at all, so callers can cover a bare POST as
        // well as a JSON one.
        if (body.empty()) return Client(served.port).send(method, path);
        return Client(served.port).send(method, path, std::move(body), {{"Content-Type", "application/json"}});
    }
    // The envelope's data, after checking its shape.
    static std::string data_of(const td_test::http::Reply& r) {
        const auto doc = Json::parse(r.body());
        EXPECT_EQ(doc.size(), 2u) << r.body();
        EXPECT_TRUE(doc.at("ts").is_number_integer()) << r.body();
        // The ordered type keeps the keys as they were sent, so comparing this text with a literal
        // also checks their order.
        return doc.at("data").dump();
    }
    void set_up_space() { session.set_up_space(served.rt); }
    // Taking the log empties it, so each call returns only what came since the last take, and
    // entries from other targets are dropped for good. A Warn entry whose error field is "denied"
    // reads "WARN message | denied"; without that field the bar is left out too.
    static std::vector<std::string> lines(td_test::LogCapture* log) {
        std::vector<std::string> out;
        for (const auto& e : log->take())
            if (e.target == "td_webserver::api::encryption")
                out.push_back(std::string(e.level == tdlib::log::Level::Warn ? "WARN " : "INFO ") + e.message +
                              (e.field("error").empty() ? "" : " | " + e.field("error")));
        return out;
    }
};

TEST_F(Encryption, StateUnlockAndLockFollowTheSession) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    auto events = state.event_hub.subscribe();
    // Entries and spans left from building the fixture go first, or the exact comparisons below
    // would include them.
    log->take();
    log->take_spans();

    // Before setup: nothing initialised, no key slot to resume from, nothing stored to check.
    EXPECT_EQ(data_of(send("GET", "/encryption/state")), R"({"initialized":false,"sessionReady":false})");
    auto nothing = send("POST", "/encryption/unlock");
    EXPECT_EQ(data_of(nothing), R"({"success":false})");
    EXPECT_EQ(lines(log), std::vector<std::string>{"INFO encryption not initialized, skipping auto-unlock"});
    EXPECT_FALSE(events.try_recv().has_value());
    auto missing = send("GET", "/encryption/keychain-access");
    EXPECT_EQ(missing.result_int(), 500u);
    EXPECT_EQ(missing.body(),
              R"({"code":"internal_error","message":"keychain access check failed: space access failed: space not initialized"})");

    set_up_space();
    EXPECT_EQ(data_of(send("GET", "/encryption/state")), R"({"initialized":true,"sessionReady":true})");
    // The second round locks a session that is already locked and has to give the same answer and
    // log line.
    for (int i = 0; i < 2; ++i) {
        auto locked = send("POST", "/encryption/lock", R"({"passphrase":"p-secret"})");
        EXPECT_EQ(data_of(locked), R"({"success":true})");
        EXPECT_EQ(lines(log), std::vector<std::string>{"INFO encryption session cleared (locked)"});
        EXPECT_EQ(data_of(send("GET", "/encryption/state")), R"({"initialized":true,"sessionReady":false})");
    }
    EXPECT_FALSE(events.try_recv().has_value()) << "locking sends nothing";

    // Every resume is announced, with one time in the event, its payload and the answer; a
    // passphrase in the body changes nothing.
    for (const char* body : {"", R"({"passphrase":"wrong"})"}) {
        SCOPED_TRACE(body);
        // Nothing locks between the rounds, so the second unlock meets a ready session and must
        // still send its event.
        auto unlocked = send("POST", "/encryption/unlock", body);
        ASSERT_EQ(unlocked.result_int(), 200u);
        EXPECT_EQ(data_of(unlocked), R"({"success":true})");
        const auto ts = Json::parse(unlocked.body())["ts"].get<std::int64_t>();
        auto event = events.try_recv();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->topic, "encryption");
        EXPECT_EQ(event->type, "encryption.session_ready");
        EXPECT_FALSE(event->session_id.has_value());
        EXPECT_EQ(event->ts, ts);
        EXPECT_EQ(event->payload.dump(), R"({"ts":)" + std::to_string(ts) + "}");
        EXPECT_FALSE(events.try_recv().has_value());
        EXPECT_EQ(lines(log), std::vector<std::string>{"INFO encryption session auto-unlocked via keyring"});
        EXPECT_EQ(data_of(send("GET", "/encryption/state")), R"({"initialized":true,"sessionReady":true})");
    }

    // Nobody listening: still a success, with the WARN line.
    { auto gone = std::move(events); }
    // The receiver was moved into a block that has closed, so its destructor has run and the hub
    // has no subscriber left.
    EXPECT_EQ(data_of(send("POST", "/encryption/unlock")), R"({"success":true})");
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "INFO encryption session auto-unlocked via keyring",
                              "WARN failed to broadcast encryption.session_ready event — no active subscribers"}));

    // These spans cover the whole test, since lines() takes entries but not spans. The first must
    // be state, the request made before anything else.
    std::vector<std::string> spans;
    for (const auto& sp : log->take_spans())
        if (sp.target == "td_application::facade::encryption") spans.push_back(sp.name);
    EXPECT_EQ(spans.front(), "state");
    for (const char* name : {"unlock", "lock", "verify_keychain_access"})
        EXPECT_NE(std::ranges::find(spans, name), spans.end()) << name;
}

TEST_F(Encryption, KeychainCheckAndFailures) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    set_up_space();
    EXPECT_EQ(data_of(send("GET", "/encryption/keychain-access")), R"({"granted":true})");

    using SE = td_core::SecureStorageError;
    // For status 200 the body is the envelope's data alone, because ts varies; for other statuses
    // it is the complete answer.
    struct Case {
        std::optional<SE> failure;
        unsigned status;
        const char* body;
    };
    // A refusal or an unreachable store answers the question, so it is 200 with granted false;
    // corrupt data leaves it unanswered and becomes a 500.
    const Case cases[] = {
        {SE{SE::Kind::AccessDenied, "denied"}, 200, R"({"granted":false})"},
        {SE{SE::Kind::Unavailable, "no bus"}, 200, R"({"granted":false})"},
        {SE{SE::Kind::DataCorrupt, "bad"}, 500,
         R"({"code":"internal_error","message":"keychain access check failed: space access failed: space access internal error: key material is corrupt"})"},
    };
    for (const auto& c : cases) {
        secrets->failure = c.failure;
        auto r = send("GET", "/encryption/keychain-access");
        EXPECT_EQ(r.result_int(), c.status);
        if (c.status == 200) EXPECT_EQ(data_of(r), c.body);
        else EXPECT_EQ(r.body(), c.body);
    }

    // A store that refuses the read fails the resume: WARN and 500 around the facade's text.
    secrets->failure = SE{SE::Kind::AccessDenied, "denied"};
    log->take();
    auto failed = send("POST", "/encryption/unlock");
    EXPECT_EQ(failed.result_int(), 500u);
    const std::string error = "space access failed: space access internal error: permission denied for key material access";
    EXPECT_EQ(failed.body(), R"({"code":"internal_error","message":"auto-unlock failed: )" + error + R"("})");
    EXPECT_EQ(lines(log), std::vector<std::string>{"WARN keyring auto-unlock failed | " + error});
    // Without this the store would keep refusing, and the check below would see granted false in
    // place of the missing key.
    secrets->failure.reset();

    // The key gone from the store.
    secrets->values.clear();
    // A store that answers but holds no value counts as a space not set up, which is a 500 and not
    // granted false.
    auto gone = send("GET", "/encryption/keychain-access");
    EXPECT_EQ(gone.body(),
              R"({"code":"internal_error","message":"keychain access check failed: space access failed: space not initialized"})");

    // An unreadable setup status: 500 with the facade's text itself, nothing logged.
    std::ofstream(dir.path() / ".setup_status", std::ios::trunc) << "{not json";
    // The temporary stream closed at the end of its statement, so the broken text is on disk
    // before the request is sent.
    log->take();
    auto broken = send("GET", "/encryption/state");
    EXPECT_EQ(broken.result_int(), 500u);
    EXPECT_TRUE(broken.body().starts_with(R"({"code":"internal_error","message":"failed to load setup status: )")) << broken.body();
    EXPECT_TRUE(lines(log).empty());
}

}  // namespace

}  // namespace api_encryption_test

// Upgrade status and acknowledgement over real HTTP, on a profile's real cursor and setup-status files.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "api/upgrade.hpp"
#include "td_infra/app_version_state.hpp"
#include "td_infra/setup_status.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"

namespace api_upgrade_test {

namespace fs = std::filesystem;

namespace {

using namespace td_webserver::api;
using td_test::http::Client;
using td_test::http::Served;

// A profile directory holding the two files that upgrade detection depends on. `dir` has to stay
// the first member: the initialisers below build their paths from it, and as members are destroyed
// in reverse order it goes last. The stores are shared pointers because the server state takes a
// share of each.
struct Profile {
    td_test::TempDir dir;
    fs::path cursor_path = dir / "upgrade-cursor.json";
    std::shared_ptr<td_infra::app_version_state::FileUpgradeCursorStore> cursor =
        std::make_shared<td_infra::app_version_state::FileUpgradeCursorStore>(cursor_path);
    std::shared_ptr<td_infra::setup_status::FileSetupStatusRepository> status =
        std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(dir / "vault" / ".setup_status");

    // With `set_up` false no status is written and only the directory for it exists. The check is
    // an EXPECT because gtest's fatal ASSERT macros cannot be used in a constructor.
    explicit Profile(bool set_up) {
        fs::create_directories(dir / "vault");
        if (set_up) {
            EXPECT_TRUE(status->set_status_now({true, std::nullopt}).has_value());
        }
    }
};

// Takes the ports rather than the file stores, so that FailingCursor fits as well. The app facade
// is given only its upgrade part, which is enough for the upgrade routes.
DaemonApiState state_over(std::shared_ptr<td_core::UpgradeCursorStore> cursor, std::shared_ptr<td_core::SetupStatusPort> status) {
    auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(nullptr);
    app->set_upgrade(std::make_shared<td_application::facade::upgrade::UpgradeFacade>(std::move(cursor), std::move(status)));
    return DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
}

// Replaces the changing timestamp so that whole bodies can be compared as text: `"ts":1234}`
// becomes `"ts":TS}`. The pattern wants digits followed directly by a closing brace, so a quoted
// timestamp, or one that is not the last member, stays as it is and the comparison fails.
std::string masked(const std::string& body) { return std::regex_replace(body, std::regex(R"("ts":\d+\})"), R"("ts":TS})"); }

// `data` goes in as raw JSON text, so comparing with the result also pins member order and
// spacing.
std::string envelope(const std::string& data) { return R"({"data":)" + data + R"(,"ts":TS})"; }

TEST(UpgradeRoutes, StatusOfEveryCursorState) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    struct Case {
        const char* what;
        std::optional<std::string> cursor;  // the cursor's "last_seen_version"; none: no file
        bool set_up;
        std::string data;
        bool warns = false;
    };
    // Without a cursor the setup status decides: not set up means a fresh install, set up means an
    // upgrade from a version that was not recorded, hence the null `from` below.
    const std::string fresh = R"({"kind":"fresh_install","current":"0.6.0"})";
    const std::string unknown = R"({"kind":"upgraded","from":null,"to":"0.6.0"})";
    auto from = [](const char* kind, const char* v) { return fmt::format(R"({{"kind":"{}","from":"{}","to":"0.6.0"}})", kind, v); };
    // A stored cursor is compared as a version, even on a profile that was not set up:
    // 0.6.0-beta.1 is older than 0.6.0 and gives an upgrade. Build metadata counts here, so
    // 0.6.0+build.5 is expected to rank above 0.6.0, although semver precedence ignores it. Text
    // that is not strict semver, such as 0.6 or 01.6.0, gives the unknown upgrade and a warning.
    const Case cases[] = {
        {"none, not set up", std::nullopt, false, fresh},
        {"none, set up", std::nullopt, true, unknown},
        {"same", "0.6.0", true, R"({"kind":"no_change","current":"0.6.0"})"},
        {"older", "0.5.2", true, from("upgraded", "0.5.2")},
        {"pre-release of this build", "0.6.0-beta.1", false, from("upgraded", "0.6.0-beta.1")},
        {"newer minor", "0.7.0", true, from("downgraded", "0.7.0")},
        {"newer major", "1.0.0", true, from("downgraded", "1.0.0")},
        {"this build with metadata", "0.6.0+build.5", true, from("downgraded", "0.6.0+build.5")},
        {"leading v", "v0.6.0", true, unknown, true},
        {"leading blank", " 0.6.0", true, unknown, true},
        {"two numbers", "0.6", true, unknown, true},
        {"leading zero", "01.6.0", true, unknown, true},
        {"empty", "", false, unknown, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Profile p(c.set_up);
        if (c.cursor) {
            ASSERT_TRUE(p.cursor->save_now(*c.cursor).has_value());
        }
        // Content and time are taken after the save and before the server starts, so a write made
        // by the request would show against them.
        const std::string before = c.cursor ? td_test::read_file(p.cursor_path) : std::string();
        const auto mtime = c.cursor ? fs::last_write_time(p.cursor_path) : fs::file_time_type{};
        Served served(upgrade::router(state_over(p.cursor, p.status)).into_handler());
        Client client(served.port);
        // Drops what preparing the row has logged, so that the warnings examined below belong to
        // the request.
        log->take();
        auto res = client.send("GET", "/upgrade/status");
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(res["Content-Type"], "application/json");
        EXPECT_EQ(masked(res.body()), envelope(c.data));
        std::optional<td_test::CapturedEvent> warn;
        // A warning of any origin is kept, so a row with `warns` false also fails on an unrelated
        // one.
        for (auto& e : log->take())
            if (e.level == tdlib::log::Level::Warn) warn = e;
        EXPECT_EQ(warn.has_value(), c.warns);
        if (warn && c.cursor) {
            EXPECT_EQ(warn->message, "cursor content failed to parse as semver; treating as upgrade from unknown");
            EXPECT_EQ(warn->field("raw"), *c.cursor);
            EXPECT_TRUE(warn->field("error").starts_with("invalid semantic version: ")) << warn->field("error");
        }
        // Detection only reads: no cursor appears, none changes.
        EXPECT_EQ(fs::exists(p.cursor_path), c.cursor.has_value());
        // The time is compared too, because a rewrite with the same bytes would leave the content
        // equal.
        if (c.cursor) {
            EXPECT_EQ(td_test::read_file(p.cursor_path), before);
            EXPECT_EQ(fs::last_write_time(p.cursor_path), mtime);
        }
    }
}

TEST(UpgradeRoutes, AcknowledgeThenNoChange) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    Profile p(true);
    ASSERT_TRUE(p.cursor->save_now("0.5.2").has_value());
    Served served(upgrade::router(state_over(p.cursor, p.status)).into_handler());
    // The first round moves the cursor from 0.5.2 to 0.6.0; the second acknowledges a version that
    // is already stored. Both must answer alike and log the advance, so a client may repeat the
    // call.
    for (int i = 0; i < 2; ++i) {
        // Without this the second round could find the first round's event and pass on it.
        log->take();
        Client client(served.port);  // an unread body closes the connection after the answer
        auto res = client.send("POST", "/upgrade/ack", R"({"ignored":1})", {{"Content-Type", "application/json"}});
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(masked(res.body()), envelope(R"({"acknowledged":"0.6.0"})"));
        auto advanced = log->find("app version cursor advanced");
        ASSERT_TRUE(advanced);
        EXPECT_EQ(advanced->target, "upgrade");
        EXPECT_EQ(advanced->field("version"), "0.6.0");
        EXPECT_EQ(p.cursor->load_now().value(), "0.6.0");
    }
    Client again(served.port);
    EXPECT_EQ(masked(again.send("GET", "/upgrade/status").body()), envelope(R"({"kind":"no_change","current":"0.6.0"})"));
}

// A cursor store whose reads or writes fail with its own text.
class FailingCursor final : public td_core::UpgradeCursorStore {
public:
    // Governs load alone; save fails whatever its value.
    bool fail_load = false;
    boost::asio::awaitable<std::expected<std::optional<std::string>, td_core::AppVersionCursorError>> load() override {
        if (fail_load) co_return std::unexpected(td_core::AppVersionCursorError{td_core::AppVersionCursorError::Kind::Read, "disk gone"});
        co_return std::optional<std::string>("0.5.0");
    }
    boost::asio::awaitable<std::expected<void, td_core::AppVersionCursorError>> save(std::string) override {
        co_return std::unexpected(td_core::AppVersionCursorError{td_core::AppVersionCursorError::Kind::Write, "disk full"});
    }
};

TEST(UpgradeRoutes, StoreFailuresAnswer500WithTheFacadeText) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    Profile corrupt(true);
    // Written past the store, so the file itself is corrupt. That is an error, unlike a value
    // saved through the store that merely is not semver, which the status test expects to be
    // answered with 200.
    td_test::write_file(corrupt.cursor_path, "");
    auto failing = std::make_shared<FailingCursor>();
    failing->fail_load = true;
    struct Case {
        std::shared_ptr<td_core::UpgradeCursorStore> cursor;
        const char* method;
        const char* path;
        // The doubled wording in the `failing` rows is intended: the facade puts its own prefix
        // before the store's error text, which already starts with the same words. Only a prefix
        // is compared, which leaves the detail after "corrupt: " open.
        std::string message_prefix;
        const char* logged;
    };
    const Case cases[] = {
        {corrupt.cursor, "GET", "/upgrade/status", "read app version cursor failed: app version cursor content is corrupt: ",
         "upgrade detect failed"},
        {failing, "GET", "/upgrade/status", "read app version cursor failed: read app version cursor failed: disk gone",
         "upgrade detect failed"},
        {failing, "POST", "/upgrade/ack", "write app version cursor failed: write app version cursor failed: disk full",
         "upgrade acknowledge failed"},
    };
    // The POST row uses a store whose load fails too, yet expects the write error, so
    // acknowledging must not stop at a failed read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_prefix);
        Served served(upgrade::router(state_over(c.cursor, corrupt.status)).into_handler());
        Client client(served.port);
        log->take();
        auto res = client.send(c.method, c.path);
        EXPECT_EQ(res.result_int(), 500u);
        // ordered_json keeps the members as they were sent, so the check on the first key tests
        // the real order; plain nlohmann::json would sort them.
        const auto body = nlohmann::ordered_json::parse(res.body());
        EXPECT_EQ(body.begin().key(), "code");
        EXPECT_EQ(body["code"], "internal_error");
        const std::string message = body["message"];
        EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
        std::vector<td_test::CapturedEvent> errors;
        for (auto& e : log->take())
            if (e.level == tdlib::log::Level::Error) errors.push_back(e);
        // Fatal, since the lines below index the first element; it also pins that a failure is
        // logged once.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, c.logged);
        EXPECT_EQ(errors[0].target, "td_webserver::api::upgrade");
        EXPECT_EQ(errors[0].field("error"), message);
    }
    // A failed detection must leave the corrupt file as it was, neither repaired nor overwritten.
    EXPECT_EQ(td_test::read_file(corrupt.cursor_path), "");
}

}  // namespace

}  // namespace api_upgrade_test

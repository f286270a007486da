// The real daemon's settings, local-device and member sync-preference routes on its own profile.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/net.hpp"
#include "td_test/temp_dir.hpp"

namespace e2e_daemon_settings_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using td_e2e::daemon_opts;
using Json = nlohmann::ordered_json;

// One daemon on a fresh profile. Members initialise in declaration order and opts, root and port
// are derived from home, so home comes first and child after opts. start() must run before call(),
// which needs the session it opens.
struct Daemon {
    td_test::TempDir home;
    td_test::ChildOptions opts = daemon_opts(home);
    td_test::Child child{opts};
    fs::path root = home / "data" / td_test::app_dir_name(home);
    std::uint16_t port = td_test::profile_api_port(td_test::private_profile(home));
    std::string session;

    // Waits for the child built with the struct rather than building one. gtest's ASSERT macros
    // need a function that returns void.
    void start() {
        ASSERT_TRUE(child.wait_for_out("tandrel-daemon running", 60s)) << child.err_so_far();
        session = td_e2e::open_session(port, home);
    }
    // An empty body goes out without a Content-Type, so a test that wants an empty JSON update
    // passes "{}".
    td_test::http::Reply call(const std::string& method, const std::string& path, std::string body = {}) {
        td_test::http::Client c(port);
        if (body.empty()) return c.send(method, path, {}, {{"Authorization", "Session " + session}});
        return c.send(method, path, std::move(body), {{"Authorization", "Session " + session}, {"Content-Type", "application/json"}});
    }
    // Takes the payload out of the success envelope. Objects of ordered_json compare member by
    // member in sequence, so an equality check on two results also pins the key order.
    Json data(const td_test::http::Reply& r) { return Json::parse(r.body())["data"]; }
    // Queries the database file beside the running daemon; the timeout lets sqlite3 wait up to
    // five seconds for a lock. Columns come back joined by "|", and trailing newlines are cut so
    // that one row compares to a plain string.
    std::string sql(const std::string& query) {
        td_test::ChildOptions o;
        o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", (root / "tandrel.db").string(), query};
        auto r = td_test::run_child(o, 30s);
        EXPECT_EQ(r.exit_code, 0) << query << ": " << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    // Returns both output streams, so that a test can search everything the process printed.
    std::string stop() {
        child.signal(SIGTERM);
        auto r = child.wait(20s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out + r.err;
    }
};

}  // namespace

TEST(DaemonSettings, UpdatesPersistAndTheDeviceAnswersTheStoredName) {
    Daemon d;
    d.start();
    const fs::path file = d.root / "settings.json";

    // An update without fields still answers the whole settings document, and the raw prefix pins
    // the order of its first members.
    auto first = d.call("PUT", "/settings", "{}");
    ASSERT_EQ(first.result_int(), 200u) << first.body();
    EXPECT_TRUE(first.body().starts_with(R"({"success":true,"data":{"schemaVersion":1,)")) << first.body();
    // Baseline for the second empty update, which must leave the file the same byte for byte.
    const std::string saved = td_test::read_file(file);
    auto again = d.call("PUT", "/settings", "{}");
    ASSERT_EQ(again.result_int(), 200u);
    EXPECT_EQ(td_test::read_file(file), saved);
    EXPECT_EQ(d.data(again), d.data(first));

    auto named = d.call("PUT", "/settings", R"({"general":{"deviceName":"  Studio  "}})");
    ASSERT_EQ(named.result_int(), 200u);
    // Built from the first answer with one field replaced, so a change to another field would fail
    // the comparison too.
    Json expected = d.data(first);
    expected["general"]["deviceName"] = "  Studio  ";
    EXPECT_EQ(d.data(named), expected);
    EXPECT_EQ(d.data(d.call("GET", "/settings")), expected);
    // The stored name keeps its spaces while the device route answers it trimmed: "  Studio  "
    // becomes "Studio". The id file may end in whitespace, which is cut before the comparison.
    std::string device_id = td_test::read_file(d.root / "vault" / "device_id.txt");
    while (!device_id.empty() && std::isspace(static_cast<unsigned char>(device_id.back()))) device_id.pop_back();
    for (int i = 0; i < 2; ++i) {
        auto me = d.call("GET", "/device/me");
        ASSERT_EQ(me.result_int(), 200u);
        EXPECT_EQ(d.data(me), Json::parse(R"({"peerId":")" + device_id + R"(","deviceName":"Studio"})"));
    }

    // A passphrase in the body changes nothing and is kept nowhere.
    const std::string before = td_test::read_file(file);
    auto secret = d.call("PUT", "/settings", R"({"security":{"passphrase":"p-secret"}})");
    ASSERT_EQ(secret.result_int(), 200u);
    EXPECT_EQ(d.data(secret), expected);
    EXPECT_EQ(td_test::read_file(file), before);
    auto timeout = d.call("PUT", "/settings", R"({"pairing":{"stepTimeout":45}})");
    ASSERT_EQ(timeout.result_int(), 200u);
    // The route spells the field stepTimeout, the file step_timeout; both must carry 45.
    EXPECT_EQ(d.data(timeout)["pairing"]["stepTimeout"], 45);
    EXPECT_EQ(Json::parse(td_test::read_file(file))["pairing"]["step_timeout"], 45);

    // An unreadable document: both settings routes fail, the device answers its default name.
    const std::string good = td_test::read_file(file);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next request.
    std::ofstream(file, std::ios::trunc) << "{ not json";
    for (const auto& [method, body] : {std::pair<std::string, std::string>{"GET", ""}, {"PUT", "{}"}}) {
        auto r = d.call(method, "/settings", body);
        ASSERT_EQ(r.result_int(), 500u) << method;
        EXPECT_EQ(Json::parse(r.body())["code"], "internal_error");
        // PUT fails with the load message as well, since the stored document is read before an
        // update is applied to it.
        EXPECT_TRUE(Json::parse(r.body())["message"].get<std::string>().starts_with("failed to load settings: ")) << r.body();
    }
    auto fallback = d.call("GET", "/device/me");
    ASSERT_EQ(fallback.result_int(), 200u);
    EXPECT_EQ(d.data(fallback)["deviceName"], "Tandrel Device");

    // A save that cannot write its temporary file keeps the earlier document.
    std::ofstream(file, std::ios::trunc) << good;
    // A directory under the temporary file's name makes opening that file for writing fail, while
    // settings.json itself stays readable.
    fs::create_directory(d.root / "settings.json.tmp");
    auto failed = d.call("PUT", "/settings", R"({"general":{"deviceName":"Other"}})");
    ASSERT_EQ(failed.result_int(), 500u);
    EXPECT_TRUE(Json::parse(failed.body())["message"].get<std::string>().starts_with("failed to save settings: ")) << failed.body();
    EXPECT_EQ(d.data(d.call("GET", "/settings"))["general"]["deviceName"], "  Studio  ");

    const std::string out = d.stop();
    const std::string logs = td_e2e::daemon_logs(d.home);
    EXPECT_EQ(logs.find("p-secret"), std::string::npos);
    EXPECT_EQ(out.find("p-secret"), std::string::npos);
    // The unreadable document accounts for two of these, GET and PUT, and the failed save for the
    // third. The device route logs its fallback under its own message.
    EXPECT_EQ(td_e2e::log_events(d.home, "settings facade failed").size(), 3u);
    EXPECT_EQ(td_e2e::log_events(d.home, "device facade: settings load failed; using fallback device name").size(), 1u);
}

TEST(DaemonSettings, MemberSyncPreferencesOnTheRealDatabase) {
    Daemon d;
    d.start();
    const std::string all = R"({"text":true,"image":true,"link":true,"file":true,"code_snippet":true,"rich_text":true})";
    // Adds the member straight to the table while the daemon runs. The stored JSON uses snake_case
    // names, the routes camelCase.
    d.sql("INSERT INTO space_member (device_id, device_name, identity_fingerprint, joined_at, sync_preferences) VALUES "
          "('peer-9', 'Desk', 'ZZZZ1234EFGH5678', 1700000000, '{\"send_enabled\":true,\"receive_enabled\":true,"
          "\"send_content_types\":" + all + ",\"receive_content_types\":" + all + "}')");

    auto got = d.call("GET", "/member/peer-9/sync-preferences");
    ASSERT_EQ(got.result_int(), 200u) << got.body();
    EXPECT_EQ(d.data(got)["sendEnabled"], true);
    // Names one switch and one content type; what the patch leaves out must keep its value.
    auto patched = d.call("PATCH", "/member/peer-9/sync-preferences", R"({"sendEnabled":false,"receiveContentTypes":{"image":false}})");
    ASSERT_EQ(patched.result_int(), 200u) << patched.body();
    EXPECT_TRUE(patched.body().starts_with(R"({"success":true,"data":{"sendEnabled":false,"receiveEnabled":true,)")) << patched.body();
    EXPECT_EQ(d.data(d.call("GET", "/member/peer-9/sync-preferences")), d.data(patched));
    // json_extract gives 1 for true and 0 for false. The ending 0|0|1 means sending off, received
    // images off and sent images still on; the first three columns are untouched.
    EXPECT_EQ(d.sql("SELECT device_name, identity_fingerprint, joined_at, json_extract(sync_preferences, '$.send_enabled'), "
                    "json_extract(sync_preferences, '$.receive_content_types.image'), "
                    "json_extract(sync_preferences, '$.send_content_types.image') FROM space_member WHERE device_id = 'peer-9'"),
              "Desk|ZZZZ1234EFGH5678|1700000000|0|0|1");

    // PATCH gets a valid empty object, so its 404 is about the member and not the body.
    for (const std::string method : {"GET", "PATCH"}) {
        auto r = d.call(method, "/member/x/sync-preferences", method == "PATCH" ? "{}" : "");
        EXPECT_EQ(r.result_int(), 404u) << method;
        EXPECT_EQ(r.body(), R"({"code":"not_found","message":"member `x` not found"})");
    }
    d.stop();
    const auto lines = td_e2e::log_events(d.home, "member handler failed");
    // The two requests for member x left one line each, in request order; the calls for peer-9
    // added none. ASSERT protects the indexing below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].dump().find("get_member_sync_preferences") != std::string::npos, true) << lines[0].dump();
    EXPECT_EQ(lines[1].dump().find("update_member_sync_preferences") != std::string::npos, true) << lines[1].dump();
}

}  // namespace e2e_daemon_settings_test

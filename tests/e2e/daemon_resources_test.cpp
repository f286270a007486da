// The real daemon's resource routes on its own profile: encryption on gnome-keyring, search over
// copies made under Xvfb, storage on the profile's own directories, unpair on its database.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/eventually.hpp"
#include "td_test/http_client.hpp"
#include "td_test/net.hpp"
#include "td_test/secret_service.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/ws_client.hpp"
#include "td_test/xvfb.hpp"

namespace e2e_daemon_resources_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// A daemon on a private profile with a session on its local API. `env` is laid over the profile's
// environment; a display makes it watch that X server's clipboard.
using Env = std::map<std::string, std::optional<std::string>>;

// Call start() before call(), since it fills in the session that each request carries;
// init_space() comes before start() when a test needs a ready space. The members below depend on
// their order: root, cache and port are computed from home, so home must stay first.
struct Daemon {
    explicit Daemon(std::map<std::string, std::optional<std::string>> env = {}, std::string x_display = "")
        : env_(std::move(env)), display(std::move(x_display)) {}

    td_test::TempDir home;
    std::map<std::string, std::optional<std::string>> env_;
    std::string display;
    fs::path root = home / "data" / td_test::app_dir_name(home);
    fs::path cache = home / "cache" / td_test::app_dir_name(home);
    // Derived from the profile, so the port is known before the daemon runs.
    std::uint16_t port = td_test::profile_api_port(td_test::private_profile(home));
    // Null until start() runs; the destructor checks it before it signals anything.
    std::unique_ptr<td_test::Child> child;
    std::string session;

    // The setup tool and the daemon both get their options here, so they share one profile. The
    // test's own variables are laid on last and win over the ones set before them.
    td_test::ChildOptions opts(std::vector<std::string> argv) const {
        td_test::ChildOptions o;
        o.argv = std::move(argv);
        td_test::use_private_profile(o, home, display);
        // The delay is in milliseconds, so batched OpenTelemetry log records wait an hour for
        // their timer, longer than a test runs.
        o.env["OTEL_BLRP_SCHEDULE_DELAY"] = "3600000";
        for (const auto& [k, v] : env_) o.env[k] = v;
        return o;
    }
    // A failed ASSERT leaves only this method, not the test that called it. Callers that cannot go
    // on check HasFatalFailure() afterwards; the same holds for start().
    void init_space() const {
        auto r = td_test::run_child(
            opts({TD_INIT_SPACE_EXE, "--passphrase", "e2e passphrase", "--device-name", "e2e", "--cheap-kdf"}), 60s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    void start() {
        child = std::make_unique<td_test::Child>(opts({TD_DAEMON_EXE}));
        ASSERT_TRUE(child->wait_for_out("tandrel-daemon running", 60s)) << child->err_so_far();
        // Reached only after the running line has been seen; if that wait fails, session stays
        // empty.
        session = connect(4242);
    }
    // A session of its own for client `pid`: the local API counts requests per client.
    std::string connect(int pid) const {
        // Waits for the port and only then reads the token file. The token is exchanged for a
        // session token, which later requests send instead. On failure the result is an empty
        // string and the test is already marked as failed.
        auto c = td_test::http::connect_when_listening(port);
        EXPECT_TRUE(c.has_value());
        if (!c) return {};
        const auto token = td_test::read_file(root / ".daemon-token");
        auto r = c->send("POST", "/auth/connect", R"({"pid":)" + std::to_string(pid) + R"(,"clientType":"gui"})",
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
        EXPECT_EQ(r.result_int(), 200u) << r.body();
        return r.result_int() == 200 ? Json::parse(r.body())["sessionToken"].get<std::string>() : std::string();
    }
    void stop() {
        child->signal(SIGTERM);
        auto r = child->wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        child.reset();
    }
    // Each request on its own connection: a POST whose body is not read closes its connection.
    td_test::http::Reply call(const std::string& method, const std::string& path, std::string body = {}) {
        td_test::http::Client c(port);
        // An empty body goes out without a content type, so passing an empty string is the same as
        // passing no body.
        if (body.empty()) return c.send(method, path, {}, {{"Authorization", "Session " + session}});
        return c.send(method, path, std::move(body), {{"Authorization", "Session " + session}, {"Content-Type", "application/json"}});
    }
    // Parsing throws when the body is not JSON; an object without the key gives null.
    static Json data(const td_test::http::Reply& r) { return Json::parse(r.body())["data"]; }
    // Reads and writes the daemon's database directly, without spending an API request. The
    // timeout lets sqlite3 wait up to 5 seconds for a lock the daemon holds. Trailing newlines are
    // cut so that results compare as plain strings, such as "111".
    std::string sql(const std::string& query) const {
        td_test::ChildOptions o;
        o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", (root / "tandrel.db").string(), query};
        auto r = td_test::run_child(o, 30s);
        EXPECT_EQ(r.exit_code, 0) << query << ": " << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    // Counts over the whole life of the profile, so tests compare with running totals rather than
    // with the number since their last step.
    std::size_t logged(const std::string& message) const { return td_e2e::log_events(home, message).size(); }
    // Also runs when an ASSERT ends a test early. The daemon is asked to stop and waited for
    // before the members go, so that home is not removed while it still writes there.
    ~Daemon() {
        if (child) {
            child->signal(SIGTERM);
            (void)child->wait(20s);
        }
    }
};

// Polls `f` every 200 ms until it holds or `limit` passes: the local API allows 100 requests a minute.
template <class F>
bool poll(F f, std::chrono::seconds limit = 30s) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms))
        if (f()) return true;
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts. It also means that f runs at least once, and an f with side effects must keep its
    // own count.
    return f();
}

// The answer as {"data": data, "ts": <its own ts>}: equal only with exactly these keys in this order.
void expect_envelope(const td_test::http::Reply& r, const std::string& data, unsigned status = 200) {
    EXPECT_EQ(r.result_int(), status) << r.body();
    // Parses without exceptions, so a body that is not JSON fails the assertion below and is
    // shown, instead of throwing.
    auto j = Json::parse(r.body(), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.body();
    ASSERT_TRUE(j.contains("ts") && j["ts"].is_number_integer()) << r.body();
    // Compares text, not values, so spacing, extra keys and key order all count. For data
    // {"success":true} and a ts of 5 the body must be {"data":{"success":true},"ts":5}.
    EXPECT_EQ(r.body(), R"({"data":)" + data + R"(,"ts":)" + std::to_string(j["ts"].get<std::int64_t>()) + "}");
}

std::string error_body(const std::string& code, const std::string& message) {
    // The ordered JSON type keeps code before message, as the byte-for-byte comparisons need, and
    // dump() escapes the message.
    return Json{{"code", code}, {"message", message}}.dump();
}

// Bytes under a path as the daemon counts them: links inside the tree as themselves.
std::uint64_t tree_bytes(const fs::path& p) {
    std::error_code ec;
    // A path that does not exist counts as 0, so a missing cache or log directory can be measured
    // like an empty one.
    if (!fs::exists(p, ec)) return 0;
    if (!fs::is_directory(p, ec)) return fs::file_size(p, ec);
    std::uint64_t total = 0;
    // The iterator does not descend into linked directories by default, and an error while
    // advancing ends the walk.
    for (auto it = fs::recursive_directory_iterator(p, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        // lstat measures a link itself, which is the length of its target path. A link to a
        // directory holding 50000 bytes thus adds only a few dozen bytes or so, and directories
        // add nothing of their own.
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

void write_bytes(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    td_test::write_file(p, std::string(n, 'x'));
}

TEST(DaemonStorage, StatisticsAndClearingOnTheRealProfile) {
    // A quiet log directory keeps its size while the test measures.
    Daemon d(Env{{"TD_LOG", "error,td_desktop::daemon::app=info"}});
    d.start();
    // Gives the vault a known file, so totalBytes cannot match unless the vault share is added in.
    write_bytes(d.root / "vault" / "extra.bin", 1234);
    const auto own = [&] {
        const std::uint64_t db = tree_bytes(d.root / "tandrel.db"), vault = tree_bytes(d.root / "vault"),
                            cache = tree_bytes(d.cache), logs = tree_bytes(d.root / "logs");
        // The keys stand in the order the daemon sends them, because the result is compared as
        // text.
        return Json{{"cacheBytes", cache}, {"databaseBytes", db}, {"logsBytes", logs}, {"totalBytes", db + vault + cache + logs},
                    {"vaultBytes", vault}}
            .dump();
    };
    // The daemon may still be settling after its start: equal once nothing moves during a request.
    EXPECT_TRUE(td_test::eventually(
        [&] {
            // Sizes are taken before and after the request. Only when both samples agree can the
            // reply be held against them, since otherwise a file may have changed in between.
            const auto before = own();
            auto r = d.call("GET", "/storage/stats");
            return r.result_int() == 200 && Daemon::data(r).dump() == before && own() == before;
        },
        20s))
        << d.call("GET", "/storage/stats").body() << " vs " << own();

    // A cache with files, a tree, a link out of the profile and a staged payload in the spool.
    const fs::path outside = d.home / "outside";
    write_bytes(outside / "big.bin", 50000);
    write_bytes(d.cache / "a.bin", 100);
    write_bytes(d.cache / "tree" / "deeper" / "b.bin", 200);
    fs::create_directory_symlink(outside, d.cache / "link");
    write_bytes(d.cache / "spool" / "staged.bin", 4000);
    const std::uint64_t spool_before = tree_bytes(d.cache / "spool");
    // Measured just before clearing: the files of 100 and 200 bytes, the link itself and whatever
    // the daemon had put there. The spool with its 4000 bytes is left out because clearing must
    // not touch it.
    const std::uint64_t removable = tree_bytes(d.cache) - spool_before;

    auto unconfirmed = d.call("POST", "/storage/clear-cache", R"({"confirmed":false})");
    EXPECT_EQ(unconfirmed.result_int(), 400u);
    EXPECT_TRUE(unconfirmed.body().starts_with(
        R"({"error":{"code":"confirmation_required","message":"confirmed field must be set to true"},"ts":)"))
        << unconfirmed.body();
    // A missing field is a different failure from a false one: 422 with plain text here, against
    // 400 with a JSON error above. Neither may delete anything, which the check on a.bin confirms.
    auto missing = d.call("POST", "/storage/clear-cache", R"({"other":true})");
    EXPECT_EQ(missing.result_int(), 422u);
    EXPECT_EQ(missing["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_TRUE(fs::exists(d.cache / "a.bin"));

    // The body may also be an array that gives the fields by position, so [true] means confirmed
    // is true.
    auto cleared = d.call("POST", "/storage/clear-cache", "[true]");
    ASSERT_EQ(cleared.result_int(), 200u) << cleared.body();
    EXPECT_EQ(Daemon::data(cleared).dump(), R"({"freedBytes":)" + std::to_string(removable) + "}");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.cache)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"spool"});
    EXPECT_EQ(td_test::read_file(d.cache / "spool" / "staged.bin").size(), 4000u);
    // The link is removed but not followed: its target keeps all 50000 bytes.
    EXPECT_EQ(fs::file_size(outside / "big.bin"), 50000u);

    // With the cache directory gone altogether, clearing still succeeds and both the freed and the
    // reported size are 0.
    fs::remove_all(d.cache);
    auto none = d.call("POST", "/storage/clear-cache", R"({"confirmed":true})");
    EXPECT_EQ(Daemon::data(none).dump(), R"({"freedBytes":0})");
    EXPECT_EQ(Json::parse(d.call("GET", "/storage/stats").body())["data"]["cacheBytes"], 0);
}

TEST(DaemonUnpair, RemovesTheMembersRowsFromTheDatabase) {
    if (!td_test::have_tool("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
    Daemon d(Env{{"TD_LOG", "info"}});
    d.start();
    const std::string prefs =
        R"({"send_enabled":true,"receive_enabled":true,"send_content_types":{"text":true,"image":true,"link":true,"file":true,"code_snippet":true,"rich_text":true},"receive_content_types":{"text":true,"image":true,"link":true,"file":true,"code_snippet":true,"rich_text":true}})";
    for (const std::string id : {"dev-A", "dev-B", "dev-C"}) {
        d.sql("INSERT INTO space_member VALUES ('" + id + "', 'Desk', 'ZZZZ1234EFGH5678', 1700000000, '" + prefs + "')");
        // dev-C gets a member row only, so its unpairing below shows that missing address and
        // trust rows are no obstacle.
        if (id == "dev-C") continue;
        d.sql("INSERT INTO peer_address VALUES ('" + id + "', x'0102', 1700000000)");
        d.sql("INSERT INTO trusted_peer VALUES ('" + id + "', 'self', 'ZZZZ1234EFGH5678', 1700000000)");
    }
    // Joins three counts into one string, in the order member, address, trust. "111" means one row
    // in each table, "000" none, and dev-C would start as "100".
    const auto rows = [&](const std::string& id) {
        return d.sql("SELECT (SELECT count(*) FROM space_member WHERE device_id='" + id +
                     "') || (SELECT count(*) FROM peer_address WHERE device_id='" + id +
                     "') || (SELECT count(*) FROM trusted_peer WHERE peer_device_id='" + id + "')");
    };

    auto gone = d.call("POST", "/pairing/unpair", R"({"peerId":"dev-B"})");
    EXPECT_EQ(gone.result_int(), 204u);
    EXPECT_TRUE(gone.body().empty());
    EXPECT_EQ(rows("dev-B"), "000");
    EXPECT_EQ(rows("dev-A"), "111");
    // The member row is gone by now, so repeating the request is answered with 404 rather than a
    // second 204.
    auto again = d.call("POST", "/pairing/unpair", R"({"peerId":"dev-B"})");
    EXPECT_EQ(again.result_int(), 404u);
    EXPECT_EQ(again.body(), R"({"code":"not_found","message":"member `dev-B` not found"})");
    // Checked at this point because only one unpair has failed so far; the count is cumulative and
    // more failing requests follow.
    EXPECT_TRUE(td_test::eventually([&] { return d.logged("daemon unpair: revoke member failed") == 1; }, 10s));
    // An empty id is looked up like any other and simply not found.
    EXPECT_EQ(d.call("POST", "/pairing/unpair", R"({"peerId":""})").body(), R"({"code":"not_found","message":"member `` not found"})");
    EXPECT_EQ(d.call("POST", "/pairing/unpair", R"({"peerId":"dev-C"})").result_int(), 204u);
    for (const char* body : {R"({"peerId":5})", "{}", R"({"peerId":"dev-A","peerId":"dev-A"})"})
        EXPECT_EQ(d.call("POST", "/pairing/unpair", body).result_int(), 422u) << body;
    // A wrong type, a missing field and a repeated field were all turned down before any row of
    // dev-A was touched.
    EXPECT_EQ(rows("dev-A"), "111");
    // The array form works here too, with the id as the first field.
    EXPECT_EQ(d.call("POST", "/pairing/unpair", R"(["dev-A"])").result_int(), 204u);
    EXPECT_EQ(rows("dev-A"), "000");
}

// The secret store is gnome-keyring on a private session bus: the daemon picks it when it sees a
// display and a session bus.
TEST(DaemonEncryption, StateUnlockLockAndKeychainOnGnomeKeyring) {
    TD_SKIP_WITHOUT_KEYRING();
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("secret-tool")) GTEST_SKIP() << "secret-tool missing";
    // The keyring and the X server are created before the daemon and therefore destroyed after it,
    // so both are still there while it shuts down.
    td_test::SecretService keyring;
    td_test::Xvfb x;
    Daemon d(Env{{"TD_LOG", "info"}, {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}}, x.display());
    d.start();
    // A fatal failure inside start() returns only from start(), so the test has to stop itself
    // here.
    ASSERT_FALSE(HasFatalFailure());
    // The service name contains the profile, so the searches below see only what this daemon
    // stored.
    const std::string service = "Tandrel-" + td_test::private_profile(d.home);
    // Uses the bus address and home of the private keyring, so the tool reaches the same store as
    // the daemon.
    const auto secret_tool = [&](std::vector<std::string> args) {
        td_test::ChildOptions o;
        o.argv = {"/usr/bin/secret-tool"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();
        o.env["HOME"] = keyring.home();
        return td_test::run_child(o, 30s);
    };
    // The accounts the daemon stored under its service, from `secret-tool search` (attributes on stderr).
    const auto accounts = [&] {
        auto r = secret_tool({"search", "--all", "service", service});
        std::vector<std::string> out;
        std::istringstream lines(r.out + r.err);
        // Both output streams are searched. The prefix is 20 characters long, so
        // "attribute.account = kek:x" gives "kek:x".
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("attribute.account = ")) out.push_back(line.substr(20));
        return out;
    };

    // Before setup: nothing to resume, nothing stored, and no event for a listening client.
    expect_envelope(d.call("GET", "/encryption/state"), R"({"initialized":false,"sessionReady":false})");
    // The session travels in the query string here, with its space written as %20.
    const std::string ws_target = "/ws?auth=Session%20" + d.session;
    {
        td_test::ws::Client listener(d.port, ws_target);
        listener.send_text(R"({"action":"subscribe","topics":["encryption"]})");
        // The unlock must wait until the subscription is in force, or the absence of an event
        // would prove nothing.
        ASSERT_TRUE(poll([&] { return d.logged("websocket client subscribed to topics") == 1; }));
        expect_envelope(d.call("POST", "/encryption/unlock"), R"({"success":false})");
        EXPECT_TRUE(poll([&] { return d.logged("encryption not initialized, skipping auto-unlock") == 1; }));
        // A later subscription's snapshot comes first: no session event was queued before it.
        listener.send_text(R"({"action":"subscribe","topics":["encryption","status"]})");
        EXPECT_EQ(Json::parse(listener.read().value_or("{}")).value("type", ""), "status.snapshot");
    }
    // The same text is expected twice: now, before setup, and at the end, once the key has been
    // taken out of the keyring.
    const std::string not_initialized =
        error_body("internal_error", "keychain access check failed: space access failed: space not initialized");
    EXPECT_EQ(d.call("GET", "/encryption/keychain-access").body(), not_initialized);

    auto init = d.call("POST", "/v2/setup/initialize",
                       R"({"passphrase":"e2e keyring pass","passphraseConfirm":"e2e keyring pass","deviceName":"Desk"})");
    ASSERT_EQ(init.result_int(), 200u) << init.body();
    expect_envelope(d.call("GET", "/encryption/state"), R"({"initialized":true,"sessionReady":true})");
    const auto stored = accounts();
    // The iterator points into stored, which must stay unchanged until the key is cleared further
    // down.
    const auto kek = std::find_if(stored.begin(), stored.end(), [](const std::string& a) { return a.starts_with("kek:"); });
    ASSERT_NE(kek, stored.end()) << "no key-encryption key in the keyring";
    EXPECT_FALSE(fs::exists(d.root / "keyring")) << "the file store was used";
    expect_envelope(d.call("GET", "/encryption/keychain-access"), R"({"granted":true})");

    // The second round locks a session that is already locked: it succeeds again and logs again,
    // so the count follows n.
    for (int n = 1; n <= 2; ++n) {
        expect_envelope(d.call("POST", "/encryption/lock"), R"({"success":true})");
        EXPECT_TRUE(poll([&] { return d.logged("encryption session cleared (locked)") == static_cast<std::size_t>(n); }));
        expect_envelope(d.call("GET", "/encryption/state"), R"({"initialized":true,"sessionReady":false})");
    }

    {
        td_test::ws::Client listener(d.port, ws_target);
        listener.send_text(R"({"action":"subscribe","topics":["encryption"]})");
        // The count is 3 because the first listener subscribed twice.
        ASSERT_TRUE(poll([&] { return d.logged("websocket client subscribed to topics") == 3; }));
        // A passphrase in the body changes nothing; a resumed session is resumed again.
        for (const std::string body : {R"({"passphrase":"not the passphrase"})", ""}) {
            auto r = d.call("POST", "/encryption/unlock", body);
            expect_envelope(r, R"({"success":true})");
            // The event carries the same timestamp as the reply, once on the outside and once in
            // the payload, so the expected text is built from the reply's ts.
            const auto ts = std::to_string(Json::parse(r.body())["ts"].get<std::int64_t>());
            EXPECT_EQ(listener.read().value_or(""), R"({"topic":"encryption","type":"encryption.session_ready","sessionId":null,"ts":)" +
                                                        ts + R"(,"payload":{"ts":)" + ts + "}}");
            expect_envelope(d.call("GET", "/encryption/state"), R"({"initialized":true,"sessionReady":true})");
        }
    }
    // Once the listener's session has ended nobody receives the event: the answer stays the same.
    const char* unheard = "failed to broadcast encryption.session_ready event — no active subscribers";
    // Starts at 2 for the two successful unlocks above. The unlock before setup was skipped and is
    // not part of this count.
    std::size_t unlocks = 2;
    // Unlocks again until the daemon has noticed that the listener left, since that may take a
    // moment. Each try adds one to unlocks, which the check after it compares with the log.
    EXPECT_TRUE(poll([&] {
        expect_envelope(d.call("POST", "/encryption/unlock"), R"({"success":true})");
        ++unlocks;
        return d.logged(unheard) > 0;
    }));
    EXPECT_TRUE(poll([&] { return d.logged("encryption session auto-unlocked via keyring") == unlocks; }));

    // The key removed by the attributes it was stored under (`clear` exits 1 when nothing matches).
    auto cleared = secret_tool({"clear", "service", service, "account", *kek});
    ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
    const auto left = accounts();
    EXPECT_EQ(std::count(left.begin(), left.end(), *kek), 0);
    // The session was unlocked only a moment ago, yet the check fails: the answer depends on the
    // key in the keyring, not on the open session.
    auto gone = d.call("GET", "/encryption/keychain-access");
    EXPECT_EQ(gone.result_int(), 500u);
    EXPECT_EQ(gone.body(), not_initialized);
}

// Copies of a few texts and a file list, searched through the query route; the session check
// before everything but an unreadable query string; status and a manual rebuild.
TEST(DaemonSearch, QueriesOverCopiedEntries) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    td_test::Xvfb x;
    Daemon d(Env{{"TD_LOG", "debug"}}, x.display());
    // The space is created before the daemon first starts, so this test needs no setup request.
    d.init_space();
    d.start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(d.child->wait_for_out("clipboard watcher thread started", 60s)) << d.child->out_so_far();

    const auto count = [&](const char* table) { return std::stoi(d.sql(std::string("SELECT count(*) FROM ") + table)); };
    // Repeated until stored: the watcher may start listening a moment after it says so.
    const auto copy = [&](const std::string& data, const std::string& target) {
        // A copy counts as stored when the table has grown. Each of up to 20 attempts sets the
        // clipboard again and watches for 3 seconds, so it gives up after about a minute. FAIL
        // leaves only the lambda, hence the check after the last copy.
        const int before = count("clipboard_entry");
        for (int attempt = 0; attempt < 20; ++attempt) {
            td_test::xclip_copy(x.display(), data, target);
            for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;
                 std::this_thread::sleep_for(50ms))
                if (count("clipboard_entry") > before) return;
        }
        FAIL() << "copy not stored: " << data << "\n" << d.child->out_so_far();
    };
    for (const char* text : {"cats", "dogs", "cats dogs", "mice"}) copy(text, "");
    // Two files in one copy make a single entry, which later carries both extensions.
    copy("file:///home/u/report.PDF\nfile:///home/u/notes.docx\n", "text/uri-list");
    ASSERT_FALSE(HasFatalFailure());
    // Indexing is awaited apart from storing, as an entry can be stored before its search document
    // exists. The 5 are four texts and one file list.
    ASSERT_TRUE(poll([&] { return count("search_document") == 5; }, 60s)) << count("search_document");

    // The hits as their previews, sorted; the file list as "[file]".
    const auto hits = [](const td_test::http::Reply& r) {
        auto j = Json::parse(r.body());
        std::vector<std::string> keys;
        for (const auto& [k, v] : j.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"data", "total", "hasMore", "ts"})) << r.body();
        std::vector<std::string> out;
        for (const auto& hit : j["data"]) {
            std::vector<std::string> fields;
            for (const auto& [k, v] : hit.items()) fields.push_back(k);
            EXPECT_EQ(fields, (std::vector<std::string>{"entryId", "contentType", "activeTimeMs", "textPreview", "mimeType",
                                                        "fileExtensions"}))
                << hit.dump();
            const std::string type = hit["contentType"];
            out.push_back(type == "text" ? hit["textPreview"].get<std::string>() : "[" + type + "]");
        }
        // Holds because none of the queries here has more hits than fit in one reply.
        EXPECT_EQ(j["total"], out.size()) << r.body();
        std::sort(out.begin(), out.end());
        std::string joined;
        for (const auto& h : out) joined += (joined.empty() ? "" : "|") + h;
        return joined;
    };
    const auto bad = [](const std::string& message) { return error_body("bad_request", message); };
    // Sorted by byte value, so the bracket comes before the letters and "cats" before "cats dogs".
    const std::string all = "[file]|cats|cats dogs|dogs|mice";
    // The cases below fix several rules. The operator parameter ignores case but is not trimmed,
    // and it wins over an operator word in the query. An explicit time range wins over a preset,
    // even an invalid one, and a reversed range matches nothing. Lists are split at commas,
    // trimmed and rid of empty parts, so "," means no filter. Content types are case-sensitive,
    // extensions are not.
    struct Case {
        std::string query;
        unsigned status;
        std::string expected;  // the hits of a 200, the body otherwise
    } cases[] = {
        {"query=cats%20and%20dogs", 200, "cats dogs"},
        {"query=cats%20or%20dogs", 200, "cats|cats dogs|dogs"},
        // Both operator words are words searched for, as in a pasted sentence.
        {"query=cats%20OR%20dogs%20AND%20mice", 200, ""},
        {"query=cats%20OR%20dogs%20AND%20mice&operator=or", 200, "cats|cats dogs|dogs|mice"},
        {"query=cats%20OR%20dogs&operator=AND", 200, "cats dogs"},
        {"query=cats&operator=%20and", 400, bad("invalid operator:  and")},
        // The operator word alone is the word searched for: no copy holds it.
        {"query=AND&timePreset=today", 200, ""},
        {"query=cats&fromMs=5", 400, bad("fromMs and toMs must both be present or both absent")},
        {"query=cats&fromMs=-1&toMs=5", 400, bad("fromMs and toMs must be non-negative")},
        {"query=cats&fromMs=0&toMs=0&timePreset=bogus", 200, ""},
        {"query=cats&fromMs=10&toMs=5", 200, ""},
        {"query=cats&timePreset=Today", 400, bad("invalid timePreset: Today")},
        {"query=&timePreset=today&contentTypes=%20text,%20,image", 200, "cats|cats dogs|dogs|mice"},
        {"query=cats&contentTypes=,", 200, "cats|cats dogs"},
        {"query=cats&contentTypes=TEXT", 400, bad("invalid fileType: TEXT")},
        {"query=&timePreset=today&extensions=PDF,%20,docx", 200, "[file]"},
        {"query=zebrafinch", 200, ""},
        {"query=&timePreset=today&limit=1000", 200, all},
    };
    for (const auto& c : cases) {
        auto r = d.call("GET", "/search/query?" + c.query);
        EXPECT_EQ(r.result_int(), c.status) << c.query << ": " << r.body();
        // Only a 200 is read as hits; other answers are compared as whole bodies.
        EXPECT_EQ(r.result_int() == 200 ? hits(r) : r.body(), c.expected) << c.query;
    }
    auto files = Json::parse(d.call("GET", "/search/query?query=&timePreset=today&extensions=docx").body())["data"];
    ASSERT_EQ(files.size(), 1u);
    // The filter named only docx, but the hit lists the extensions of all its files, with PDF in
    // lower case.
    auto extensions = files[0]["fileExtensions"].get<std::vector<std::string>>();
    std::sort(extensions.begin(), extensions.end());
    EXPECT_EQ(extensions, (std::vector<std::string>{"docx", "pdf"}));
    // A query string that does not read is the reader's plain answer.
    for (const char* unread : {"query=cats&limit=-1", "limit=5"}) {
        // The first string has a negative limit and the second no query at all. Both fail while
        // the string is read, before any search rule applies.
        auto r = d.call("GET", std::string("/search/query?") + unread);
        EXPECT_EQ(r.result_int(), 400u) << unread;
        EXPECT_TRUE(r.body().starts_with("Failed to deserialize query string: ")) << unread << ": " << r.body();
    }

    // Status once the start-up work is done, then a manual rebuild to its end.
    d.session = d.connect(4343);
    const auto status = [&] { return Daemon::data(d.call("GET", "/search/status")); };
    ASSERT_TRUE(poll([&] { return status()["state"] == "ready"; })) << status().dump();
    auto accepted = d.call("POST", "/search/rebuild");
    EXPECT_EQ(accepted.result_int(), 202u);
    expect_envelope(accepted, R"({"accepted":true})", 202);
    Json done;
    // The state was ready before the rebuild too, so it proves nothing alone; the completion time
    // must be present as well. The last status stays in done for the checks that follow.
    EXPECT_TRUE(poll([&] { return (done = status())["state"] == "ready" && done["lastRebuildCompletedAtMs"].is_number_integer(); }))
        << done.dump();
    EXPECT_TRUE(done["reason"].is_null());
    // Equal times are allowed, since a small index can be rebuilt within one millisecond.
    EXPECT_LE(done["lastRebuildStartedAtMs"].get<std::int64_t>(), done["lastRebuildCompletedAtMs"].get<std::int64_t>());
    EXPECT_EQ(hits(d.call("GET", "/search/query?query=cats%20or%20mice")), "cats|cats dogs|mice");

    // Locked: the session check answers first, whatever the parameters.
    expect_envelope(d.call("POST", "/encryption/lock"), R"({"success":true})");
    const std::string locked = error_body("session_locked", "encryption session is locked");
    // Two of these queries were answered with 400 while the session was open, or would have been
    // for the same reason. Now they get 423, which shows that the session is checked before the
    // parameters.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/search/query?query=cats"},
             {"GET", "/search/query?query=cats&operator=%20and"},
             {"GET", "/search/query?query=cats&fromMs=5"},
             {"GET", "/search/status"},
             {"POST", "/search/rebuild"}}) {
        auto r = d.call(method, path);
        EXPECT_EQ(r.result_int(), 423u) << path;
        EXPECT_EQ(r.body(), locked) << path;
    }
    // The one exception: a query string that cannot be read gets its 400 even while locked.
    EXPECT_EQ(d.call("GET", "/search/query?limit=-1&query=cats").result_int(), 400u);
    // Still one, so the rebuild requested while locked was never accepted.
    EXPECT_EQ(d.logged("manual search index rebuild accepted"), 1u);
    expect_envelope(d.call("POST", "/encryption/unlock"), R"({"success":true})");
    // Unlocking is enough to search again, with no rebuild in between.
    EXPECT_EQ(hits(d.call("GET", "/search/query?query=dogs")), "cats dogs|dogs");

    // The words searched for stay out of the log, even at debug level.
    const std::string logs = td_e2e::daemon_logs(d.home);
    // Without this, empty logs would pass the search below. The word was used in one query and is
    // in none of the copies, so finding it would mean that a query had been logged.
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.find("zebrafinch"), std::string::npos);
}

}  // namespace

}  // namespace e2e_daemon_resources_test

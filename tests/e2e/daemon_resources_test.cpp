// The real daemon's storage and unpair routes on its own profile: storage on the profile's own
// directories, unpair on its database.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>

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

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// A daemon on a private profile with a session on its local API. `env` is laid over the profile's
// environment; a display makes it watch that X server's clipboard.
using Env = std::map<std::string, std::optional<std::string>>;

struct Daemon {
    explicit Daemon(std::map<std::string, std::optional<std::string>> env = {}, std::string x_display = "")
        : env_(std::move(env)), display(std::move(x_display)) {}

    td_test::TempDir home;
    std::map<std::string, std::optional<std::string>> env_;
    std::string display;
    fs::path root = home / "data" / td_test::app_dir_name(home);
    fs::path cache = home / "cache" / td_test::app_dir_name(home);
    std::uint16_t port = td_test::profile_api_port(td_test::private_profile(home));
    std::unique_ptr<td_test::Child> child;
    std::string session;

    td_test::ChildOptions opts(std::vector<std::string> argv) const {
        td_test::ChildOptions o;
        o.argv = std::move(argv);
        td_test::use_private_profile(o, home, display);
        o.env["OTEL_BLRP_SCHEDULE_DELAY"] = "3600000";
        for (const auto& [k, v] : env_) o.env[k] = v;
        return o;
    }
    void init_space() const {
        auto r = td_test::run_child(
            opts({TD_INIT_SPACE_EXE, "--passphrase", "e2e passphrase", "--device-name", "e2e", "--cheap-kdf"}), 60s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    void start() {
        child = std::make_unique<td_test::Child>(opts({TD_DAEMON_EXE}));
        ASSERT_TRUE(child->wait_for_out("tandrel-daemon running", 30s)) << child->err_so_far();
        auto c = td_test::http::connect_when_listening(port);
        ASSERT_TRUE(c.has_value());
        const auto token = td_test::read_file(root / ".daemon-token");
        auto r = c->send("POST", "/auth/connect", R"({"pid":4242,"clientType":"gui"})",
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
        ASSERT_EQ(r.result_int(), 200u) << r.body();
        session = Json::parse(r.body())["sessionToken"];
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
        if (body.empty()) return c.send(method, path, {}, {{"Authorization", "Session " + session}});
        return c.send(method, path, std::move(body), {{"Authorization", "Session " + session}, {"Content-Type", "application/json"}});
    }
    static Json data(const td_test::http::Reply& r) { return Json::parse(r.body())["data"]; }
    std::string sql(const std::string& query) const {
        td_test::ChildOptions o;
        o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", (root / "tandrel.db").string(), query};
        auto r = td_test::run_child(o, 30s);
        EXPECT_EQ(r.exit_code, 0) << query << ": " << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    std::size_t logged(const std::string& message) const { return td_e2e::log_events(home, message).size(); }
    ~Daemon() {
        if (child) {
            child->signal(SIGTERM);
            (void)child->wait(20s);
        }
    }
};

// Bytes under a path as the daemon counts them: links inside the tree as themselves.
std::uint64_t tree_bytes(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return 0;
    if (!fs::is_directory(p, ec)) return fs::file_size(p, ec);
    std::uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(p, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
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
    write_bytes(d.root / "vault" / "extra.bin", 1234);
    const auto own = [&] {
        const std::uint64_t db = tree_bytes(d.root / "tandrel.db"), vault = tree_bytes(d.root / "vault"),
                            cache = tree_bytes(d.cache), logs = tree_bytes(d.root / "logs");
        return Json{{"cacheBytes", cache}, {"databaseBytes", db}, {"logsBytes", logs}, {"totalBytes", db + vault + cache + logs},
                    {"vaultBytes", vault}}
            .dump();
    };
    // The daemon may still be settling after its start: equal once nothing moves during a request.
    EXPECT_TRUE(td_test::eventually(
        [&] {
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
    const std::uint64_t removable = tree_bytes(d.cache) - spool_before;

    auto unconfirmed = d.call("POST", "/storage/clear-cache", R"({"confirmed":false})");
    EXPECT_EQ(unconfirmed.result_int(), 400u);
    EXPECT_TRUE(unconfirmed.body().starts_with(
        R"({"error":{"code":"confirmation_required","message":"confirmed field must be set to true"},"ts":)"))
        << unconfirmed.body();
    auto missing = d.call("POST", "/storage/clear-cache", R"({"other":true})");
    EXPECT_EQ(missing.result_int(), 422u);
    EXPECT_EQ(missing[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(fs::exists(d.cache / "a.bin"));

    auto cleared = d.call("POST", "/storage/clear-cache", "[true]");
    ASSERT_EQ(cleared.result_int(), 200u) << cleared.body();
    EXPECT_EQ(Daemon::data(cleared).dump(), R"({"freedBytes":)" + std::to_string(removable) + "}");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.cache)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"spool"});
    EXPECT_EQ(td_test::read_file(d.cache / "spool" / "staged.bin").size(), 4000u);
    EXPECT_EQ(fs::file_size(outside / "big.bin"), 50000u);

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
        if (id == "dev-C") continue;
        d.sql("INSERT INTO peer_address VALUES ('" + id + "', x'0102', 1700000000)");
        d.sql("INSERT INTO trusted_peer VALUES ('" + id + "', 'self', 'ZZZZ1234EFGH5678', 1700000000)");
    }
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
    auto again = d.call("POST", "/pairing/unpair", R"({"peerId":"dev-B"})");
    EXPECT_EQ(again.result_int(), 404u);
    EXPECT_EQ(again.body(), R"({"code":"not_found","message":"member `dev-B` not found"})");
    EXPECT_TRUE(td_test::eventually([&] { return d.logged("daemon unpair: revoke member failed") == 1; }, 10s));
    EXPECT_EQ(d.call("POST", "/pairing/unpair", R"({"peerId":""})").body(), R"({"code":"not_found","message":"member `` not found"})");
    EXPECT_EQ(d.call("POST", "/pairing/unpair", R"({"peerId":"dev-C"})").result_int(), 204u);
    for (const char* body : {R"({"peerId":5})", "{}", R"({"peerId":"dev-A","peerId":"dev-A"})"})
        EXPECT_EQ(d.call("POST", "/pairing/unpair", body).result_int(), 422u) << body;
    EXPECT_EQ(rows("dev-A"), "111");
    EXPECT_EQ(d.call("POST", "/pairing/unpair", R"(["dev-A"])").result_int(), 204u);
    EXPECT_EQ(rows("dev-A"), "000");
}

}  // namespace

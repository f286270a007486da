// The real daemon serves its API description document and the documentation page without a
// session, and the page, rendered by a headless Chromium that can resolve no host but
// 127.0.0.1, shows the document while contacting nothing but the daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/net.hpp"
#include "td_test/profile.hpp"
#include "td_test/temp_dir.hpp"

namespace e2e_api_docs_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using td_e2e::daemon_opts;

std::string golden_document() {
    return td_test::read_file(fs::path(TD_SOURCE_DIR) / "td-webserver/tests/api/openapi.golden.json");
}

std::uint16_t api_port(const td_test::TempDir& home) {
    return td_test::profile_api_port(td_test::private_profile(home));
}

// Returns once the daemon's API accepts connections (sends no request). The start is given as
// long as the capture tests give theirs: a sanitizer build on a busy machine needs it.
void wait_until_serving(td_test::Child& daemon, std::uint16_t port) {
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.out_so_far() << daemon.err_so_far();
    ASSERT_TRUE(td_test::http::connect_when_listening(port)) << "nothing listens on port " << port;
}

// The request targets that the daemon's debug line records, from its log files.
std::vector<std::string> logged_request_uris(const td_test::TempDir& home) {
    std::vector<std::string> uris;
    std::istringstream lines(td_e2e::daemon_logs(home));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("daemon cors middleware received request") == std::string::npos) continue;
        std::function<void(const nlohmann::json&)> find = [&](const nlohmann::json& j) {
            if (!j.is_object()) return;
            for (const auto& [k, v] : j.items()) {
                if (k == "uri" && v.is_string()) uris.push_back(v.get<std::string>());
                find(v);
            }
        };
        find(nlohmann::json::parse(line, nullptr, false));
    }
    return uris;
}

TEST(ApiDocs, TheDocumentIsServedWithoutASessionByteEqualToTheGoldenFileAcrossRestarts) {
    td_test::TempDir home;
    const std::string golden = golden_document();
    const auto port = api_port(home);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
        td_test::Child daemon(daemon_opts(home));
        ASSERT_NO_FATAL_FAILURE(wait_until_serving(daemon, port));
        td_test::http::Client client(port);
        for (int i = 0; i < 2; ++i) {
            auto reply = client.send("GET", "/api-docs/openapi.json");
            EXPECT_EQ(reply.result_int(), 200);
            EXPECT_EQ(reply["Content-Type"], "application/json");
            EXPECT_TRUE(reply.body() == golden) << "served document differs from the golden file";
        }

        auto redirect = client.send("GET", "/swagger-ui");
        EXPECT_GE(redirect.result_int(), 300);
        EXPECT_LT(redirect.result_int(), 400);
        EXPECT_EQ(redirect["Location"], "/swagger-ui/");
        auto index = client.send("GET", "/swagger-ui/");
        EXPECT_EQ(index.result_int(), 200);
        EXPECT_EQ(index["Content-Type"], "text/html; charset=utf-8");
        EXPECT_NE(index.body().find("swagger-ui-bundle.js"), std::string::npos);
        EXPECT_EQ(client.send("GET", "/swagger-ui/swagger-initializer.js").result_int(), 404);

        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait(20s).exit_code, 0);
    }
}

// The hosts of the URL requests in a Chromium net log, split into those the page made (its main
// frame and what it loaded) and the browser's own background requests, plus every remote
// address a TCP connection was attempted to.
struct NetLogSummary {
    std::set<std::string> page_urls;
    std::set<std::string> browser_urls;
    std::set<std::string> connect_addresses;
};

NetLogSummary read_net_log(const fs::path& path) {
    const auto log = nlohmann::json::parse(td_test::read_file(path));
    std::map<int, std::string> types;
    for (const auto& [name, id] : log["constants"]["logEventTypes"].items()) types[id.get<int>()] = name;
    NetLogSummary out;
    for (const auto& e : log["events"]) {
        const std::string type = types[e["type"].get<int>()];
        if (!e.contains("params")) continue;
        const auto& p = e["params"];
        if (type == "URL_REQUEST_START_JOB" && p.contains("url")) {
            const std::string nik = p.value("network_isolation_key", "");
            const bool page = p.value("request_type", "") == "main frame" || nik.starts_with("http://127.0.0.1");
            (page ? out.page_urls : out.browser_urls).insert(p["url"].get<std::string>());
        }
        if (type == "TCP_CONNECT" && p.contains("address_list")) {
            for (const auto& a : p["address_list"]) out.connect_addresses.insert(a.get<std::string>());
        }
    }
    return out;
}

std::string host_of(const std::string& url) {
    auto start = url.find("://");
    if (start == std::string::npos) return {};
    start += 3;
    const auto end = url.find_first_of(":/", start);
    return url.substr(start, end - start);
}

TEST(ApiDocs, HeadlessChromiumRendersThePageFromTheDaemonAlone) {
    const auto chromium_exe = td_test::find_tool("chromium");
    if (!chromium_exe) GTEST_SKIP() << "chromium is not installed (scripts/install-deps adds it)";
    td_test::TempDir home;
    const auto port = api_port(home);
    auto opts = daemon_opts(home);
    opts.env["TD_LOG"] = "debug";
    td_test::Child daemon(opts);
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(daemon, port));

    const fs::path artifacts = fs::path(TD_BINARY_DIR) / "test-artifacts";
    fs::create_directories(artifacts);
    const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/swagger-ui/";
    auto chromium = [&](const std::string& profile, std::vector<std::string> extra) {
        td_test::ChildOptions o;
        o.argv = {*chromium_exe,
                  "--headless",
                  "--no-sandbox",  // CI runs as root
                  "--disable-gpu",
                  "--user-data-dir=" + (home / profile).string(),
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--disable-extensions",
                  "--disable-default-apps",
                  "--no-pings",
                  "--disable-domain-reliability",
                  "--disable-breakpad",
                  "--allow-browser-signin=false",
                  "--disable-features=SpellCheck,OptimizationHints,MediaRouter,Translate,NetworkTimeServiceQuerying,"
                  "AutofillServerCommunication,CertificateTransparencyComponentUpdater",
                  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                  // Virtual time lets the page's scripts finish before the DOM is read.
                  "--virtual-time-budget=20000",
                  "--window-size=1280,2400"};
        for (auto& a : extra) o.argv.push_back(std::move(a));
        o.argv.push_back(page);
        o.env["HOME"] = home.path().string();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        return td_test::run_child(o, 120s);
    };

    const fs::path net_log = home / "net-log.json";
    const auto dom = chromium("chromium-dom", {"--log-net-log=" + net_log.string(), "--dump-dom"});
    ASSERT_FALSE(dom.timed_out);
    ASSERT_EQ(dom.exit_code, 0) << dom.err;
    for (const char* tag :
         {"clipboard", "device", "member", "settings", "encryption", "setup-v2", "pairing", "search", "upgrade"}) {
        EXPECT_NE(dom.out.find(std::string("data-tag=\"") + tag + "\""), std::string::npos) << tag;
    }
    EXPECT_NE(dom.out.find("/v2/setup/redeem"), std::string::npos);

    const fs::path screenshot = artifacts / "swagger-ui.png";
    fs::remove(screenshot);
    const auto shot = chromium("chromium-shot", {"--screenshot=" + screenshot.string()});
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
    EXPECT_TRUE(fs::exists(screenshot) && fs::file_size(screenshot) > 0);

    // What the page loaded came from the daemon alone, and no connection went anywhere else.
    const auto net = read_net_log(net_log);
    EXPECT_TRUE(net.page_urls.contains(page));
    EXPECT_TRUE(net.page_urls.contains("http://127.0.0.1:" + std::to_string(port) + "/api-docs/openapi.json"));
    for (const auto& url : net.page_urls) EXPECT_EQ(host_of(url), "127.0.0.1") << url;
    for (const auto& address : net.connect_addresses) EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;

    // The daemon saw requests for the page's files and the document only.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20s).exit_code, 0);
    const auto uris = logged_request_uris(home);
    for (const auto& uri : uris) {
        EXPECT_TRUE(uri.starts_with("/swagger-ui/") || uri == "/api-docs/openapi.json") << uri;
    }
    EXPECT_GE(uris.size(), 5u);
    EXPECT_NE(std::find(uris.begin(), uris.end(), "/api-docs/openapi.json"), uris.end());
}

}  // namespace

}  // namespace e2e_api_docs_test

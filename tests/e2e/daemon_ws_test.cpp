// The real daemon's WebSocket endpoint: a session token from a real connect, the subscribe
// exchange with a Beast client and with Node's "ws" package, the refusals as curl sees them, and
// a clean stop with clients connected.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/eventually.hpp"
#include "td_test/http_client.hpp"
#include "td_test/net.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/ws_client.hpp"

namespace e2e_daemon_ws_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::daemon_opts;

// Members are built in declaration order: the port is derived from the home directory, so `home`
// has to come first. On destruction the child goes before the directory it runs in.
struct RunningDaemon {
    td_test::TempDir home;
    std::uint16_t port = td_test::profile_api_port(td_test::private_profile(home));
    std::unique_ptr<td_test::Child> child;
    std::string token;

    RunningDaemon() {
        auto opts = daemon_opts(home);
        // The subscribe test reads events back out of the daemon's log, so the level is fixed here
        // rather than left to the default options.
        opts.env["TD_LOG"] = "info";
        child = std::make_unique<td_test::Child>(opts);
        // Checks in this constructor are EXPECT, because gtest's ASSERT macros return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(child->wait_for_out("tandrel-daemon running", 60s)) << child->err_so_far();
        auto c = td_test::http::connect_when_listening(port);
        EXPECT_TRUE(c.has_value());
        // The local token is exchanged once for a session token; the tests then authenticate with
        // the session token alone.
        const auto local = td_test::read_file(home / "data" / td_test::app_dir_name(home) / ".daemon-token");
        auto r = c->send("POST", "/auth/connect", "pid=4242&clientType=gui&token=" + local,
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(r.result_int(), 200u) << r.body();
        token = nlohmann::json::parse(r.body())["sessionToken"].get<std::string>();
    }
    // `%20` is the space between scheme and token; a raw space would end the target in the HTTP
    // request line.
    std::string ws_target() const { return "/ws?auth=Session%20" + token; }
};

// `-w` appends a newline and the status code to the body, so one string carries both, as in
// "<body>\n405".
td_test::ChildResult curl(std::vector<std::string> args) {
    td_test::ChildOptions o;
    o.argv = {"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}"};
    for (auto& a : args) o.argv.push_back(std::move(a));
    return td_test::run_child(o, 30s);
}

TEST(DaemonWs, SubscribeSnapshotsAndRefusalsAgainstTheRealDaemon) {
    RunningDaemon d;
    td_test::ws::Client c(d.port, d.ws_target());
    EXPECT_EQ(c.response().result_int(), 101u);
    // Four topics go in: a repeat, an unknown name and a wrongly cased one must fall away and
    // leave one "status". A second status frame would show up as a wrong type in the loop below.
    c.send_text(R"({"action":"subscribe","topics":["status","status","bogus","Status"]})");
    const std::regex status_frame(
        R"(\{"topic":"status","type":"status\.snapshot","sessionId":null,"ts":\d{13},"payload":\{"apiRevision":"setup-pairing-http-routes-v2-event-wired","packageVersion":"0\.6\.0","uptimeSeconds":\d+,"workers":\[\]\}\})");
    EXPECT_TRUE(std::regex_match(c.read().value_or(""), status_frame));
    // The array form gives action and topics by position. The loop and the search check rely on
    // the snapshots coming back in the order asked for.
    c.send_text(R"(["subscribe",["peers","paired-devices","search"]])");
    for (const char* type : {"peers.snapshot", "paired-devices.snapshot"}) {
        auto f = nlohmann::json::parse(c.read().value_or("{}"));
        EXPECT_EQ(f["type"], type);
        EXPECT_EQ(f["payload"].dump(), "[]");
    }
    auto search = nlohmann::json::parse(c.read().value_or("{}"));
    EXPECT_EQ(search["type"], "search.status_snapshot");
    EXPECT_TRUE(search["payload"]["state"].is_string());
    EXPECT_TRUE(search["payload"].contains("lastRebuildCompletedAtMs"));
    // The log line may land after the client has its frame, hence the wait; `front()` below needs
    // a non-empty list.
    ASSERT_TRUE(td_test::eventually([&] { return !td_e2e::log_events(d.home, "websocket client subscribed to topics").empty(); }, 10s));
    auto info = td_e2e::log_events(d.home, "websocket client subscribed to topics");
    // The topics are logged as a string, so dumping the event escapes their inner quotes.
    EXPECT_NE(info.front().dump().find(R"([\"status\"])"), std::string::npos) << info.front().dump();

    // Node's "ws" as an independent client.
    td_test::ChildOptions node;
    // With `-e` there is no script path, so the URL is `process.argv[1]`. Closing after one
    // message lets node run out of work and exit with 0.
    node.argv = {"/usr/bin/node", "-e", R"(
        const WebSocket = require('/usr/share/nodejs/ws');
        const ws = new WebSocket(process.argv[1]);
        ws.on('open', () => ws.send(JSON.stringify({action: 'subscribe', topics: ['status']})));
        ws.on('message', (m) => { process.stdout.write(m.toString()); ws.close(); });
        ws.on('error', (e) => { console.error(e.message); process.exit(2); });
    )", "ws://127.0.0.1:" + std::to_string(d.port) + d.ws_target()};
    auto ran = td_test::run_child(node, 30s);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_TRUE(std::regex_match(ran.out, status_frame)) << ran.out;

    // Refusals as curl sends them, over HTTP/1.1 and HTTP/1.0.
    const std::string url = "http://127.0.0.1:" + std::to_string(d.port);
    const std::vector<std::string> up = {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                         "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), up.begin(), up.end());
        return a;
    };
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {with({"-X", "POST", url + "/ws"}), "Request method must be `GET`\n405"},
        {{url + "/ws"}, "Connection header did not include 'upgrade'\n400"},
        {with({"--http1.0", url + d.ws_target()}), "WebSocket request couldn't be upgraded since no upgrade state was present\n426"},
        {with({url + "/ws?auth=%FF"}), ""},
        {with({url + "/ws"}), R"({"code":"unauthorized","message":"missing_session_token"})" "\n401"},
    };
    for (const auto& k : cases) {
        auto r = curl(k.args);
        // An empty `out` marks the `%FF` case, where just the start of the message and the status
        // are fixed.
        if (k.out.empty()) {
            EXPECT_TRUE(r.out.starts_with("Failed to deserialize query string: ")) << r.out;
            EXPECT_TRUE(r.out.ends_with("\n400")) << r.out;
        } else {
            EXPECT_EQ(r.out, k.out);
        }
    }
}

TEST(DaemonWs, StopsCleanlyWithTwoClientsConnected) {
    RunningDaemon d;
    td_test::ws::Client a(d.port, d.ws_target());
    td_test::ws::Client b(d.port, d.ws_target());
    a.send_text(R"({"action":"subscribe","topics":["status"]})");
    b.send_text(R"({"action":"subscribe","topics":["status"]})");
    // Reading a snapshot from each client proves that both are being served before the signal is
    // sent.
    ASSERT_TRUE(a.read().has_value());
    ASSERT_TRUE(b.read().has_value());
    d.child->signal(SIGTERM);
    EXPECT_EQ(d.child->wait(30s).exit_code, 0) << d.child->err_so_far();
    EXPECT_FALSE(a.read().has_value());
    EXPECT_FALSE(b.read().has_value());
}

}  // namespace

}  // namespace e2e_daemon_ws_test

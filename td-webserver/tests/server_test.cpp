/*
 * Checks how a profile value becomes the local API port, which origins receive CORS headers, how
 * credentials are hidden in logged request targets, and how the server starts, fails to bind and
 * stops. The CORS and logging tests send real requests through the handler from build_api_handler,
 * while the last test runs start_http_server itself on a runtime. The log capture is shared, so
 * the tests empty it with take() just before the step whose lines they look for; otherwise an
 * earlier line could satisfy the search.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/net.hpp"
#include "td_webserver/api/server.hpp"

namespace tests_server_test {

namespace {

using namespace td_webserver::api;
using td_test::http::Client;
using td_test::http::Served;

TEST(ApiPort, ProfileTable) {
    // Unset, empty and blank values, and bytes that are not valid UTF-8, share the default port
    // 42715. Case is ignored, as "a" and "A" both give 42716, but surrounding space counts once
    // there is other text: " a" gives 45799.
    struct Case {
        std::optional<std::string> value;
        std::uint16_t port;
    } cases[] = {
        {std::nullopt, 42715}, {"", 42715},     {"   ", 42715},      {"a", 42716},     {"A", 42716},
        {"b", 42717},          {"DEV", 42718},  {" a", 45799},       {"test", 59267},  {"work", 58535},
        {std::string("\xff\xfe", 2), 42715},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value.value_or("<unset>"));
        EXPECT_EQ(api_port_for_profile_value(k.value), k.port);
    }
    ::setenv("TD_PROFILE", "work", 1);
    // The variable is read at each call: a value remembered from here would make the check after
    // unsetenv fail.
    EXPECT_EQ(api_port_for_profile(), 58535);
    ::unsetenv("TD_PROFILE");
    EXPECT_EQ(api_port_for_profile(), 42715);
    EXPECT_EQ(api_base_url(42715), "http://127.0.0.1:42715");
    EXPECT_EQ(api_ws_url(42715), "ws://127.0.0.1:42715/ws");
}

// Builds a state with a null second argument and a new SecurityState on each call. The tests use
// it only for /health, unknown paths and preflights.
DaemonApiState bare_state() {
    return DaemonApiState::create("local-token", nullptr, td_webserver::security::SecurityState::create().value());
}

TEST(Cors, AllowListAndPreflightThroughTheOuterRouter) {
    Served s(build_api_handler(bare_state()));
    Client c(s.port);
    // The origin is matched strictly: localhost without a port, in capitals or followed by a path
    // is not allowed. A refused origin changes only the headers, so its GET is still answered 200
    // and its preflight 204. Preflights are answered before routing, which is why /nowhere gives
    // 204 for one and 404 otherwise.
    struct Case {
        std::string method, target;
        std::optional<std::string> origin;
        bool preflight;
        unsigned status;
        bool headers;
    } cases[] = {
        {"GET", "/health", "http://localhost:1420", false, 200, true},
        {"GET", "/health", std::nullopt, false, 200, false},
        {"GET", "/health", "https://example.com", false, 200, false},
        {"GET", "/health", "http://localhost", false, 200, false},
        {"GET", "/health", "HTTP://LOCALHOST:1420", false, 200, false},
        {"GET", "/health", "http://127.0.0.1:8080", false, 200, true},
        {"GET", "/health", "http://[::1]:3000", false, 200, true},
        {"GET", "/health", "http://localhost:1420/\xc3\xa9", false, 200, false},
        {"GET", "/health", "", false, 200, false},
        {"OPTIONS", "/status", "http://localhost:5173", true, 204, true},
        {"OPTIONS", "/nowhere", "http://localhost:5173", true, 204, true},
        {"OPTIONS", "/status", "https://evil.example", true, 204, false},
        {"OPTIONS", "/health", "http://localhost:5173", false, 405, true},  // not a preflight: down the chain
        {"OPTIONS", "/nowhere", "http://localhost:5173", false, 404, true},
        {"GET", "/nowhere", "http://localhost:5173", false, 404, true},
        {"GET", "/nowhere", std::nullopt, false, 404, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.method + " " + k.target + " " + k.origin.value_or("<none>"));
        td_test::http::Headers headers;
        // An empty origin still sends the header with an empty value, unlike nullopt, which sends
        // none.
        if (k.origin) headers.emplace_back("Origin", *k.origin);
        // This header is what makes an OPTIONS request a preflight. PATCH is not among the allowed
        // methods, yet the status stays 204: the answer lists the fixed methods and leaves the
        // decision to the browser.
        if (k.preflight) headers.emplace_back("Access-Control-Request-Method", "PATCH");
        c.write(k.method, k.target, {}, headers);
        auto res = c.read();
        EXPECT_EQ(res.result_int(), k.status);
        if (k.status == 204 || k.status == 404 || k.status == 405) {
            EXPECT_EQ(res.body(), "");
        }
        if (k.headers) {
            // The allowed origin is echoed as sent, not replaced by a wildcard. Each row that
            // expects headers must have an origin, because it is dereferenced here.
            EXPECT_EQ(res["access-control-allow-origin"], *k.origin);
            EXPECT_EQ(res["access-control-allow-methods"], "GET, POST, PUT, DELETE, OPTIONS");
            EXPECT_EQ(res["access-control-allow-headers"], "authorization, content-type");
            EXPECT_EQ(res["vary"], "origin, access-control-request-method, access-control-request-headers");
        } else {
            // Counting the fields tells a missing header from an empty one. Even vary is left out
            // when the origin is absent or refused.
            for (auto h : {"access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers", "vary"})
                EXPECT_EQ(res.count(h), 0u) << h;
        }
        EXPECT_EQ(res.count("access-control-allow-credentials"), 0u);
        if (k.status == 200) {
            EXPECT_EQ(res.body(), R"({"status":"ok","packageVersion":"0.6.0","apiRevision":"setup-pairing-http-routes-v2-event-wired"})");
        }
    }
}

TEST(Cors, LoggedUriHidesCredentials) {
    // Whole parameter names are matched after percent-decoding: "%61uth" is auth and loses its
    // value, though the name is logged as written, while "authx" and "tokens" are left alone. A
    // bare "token" has no value to hide, but "auth=" is redacted even though it is empty. The word
    // query in the path is untouched.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/health", "/health"},
        {"/health?auth=Session%20x&token=y", "/health?auth=[REDACTED]&token=[REDACTED]"},
        {"/ws?a=1&%61uth=z&token&auth=", "/ws?a=1&%61uth=[REDACTED]&token&auth=[REDACTED]"},
        {"/x?authx=1&tokens=2", "/x?authx=1&tokens=2"},
        {"/search/query?query=cats%20dogs&limit=5", "/search/query?query=[REDACTED]&limit=5"},
    };
    for (const auto& k : cases) EXPECT_EQ(redact_uri(k.in), k.out);

    auto& logs = td_test::log_capture();
    Served s(build_api_handler(bare_state()));
    Client c(s.port);
    (void)logs.take();
    // The same redaction has to reach the real log line, which is written even for a request
    // without an Origin.
    EXPECT_EQ(c.send("GET", "/health?auth=Session%20x&token=y").result_int(), 200u);
    auto line = logs.find("daemon cors middleware received request");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, tdlib::log::Level::Debug);
    EXPECT_EQ(line->target, "td_webserver::api::server");
    EXPECT_EQ(line->field("uri"), "/health?auth=[REDACTED]&token=[REDACTED]");
    EXPECT_EQ(line->field("method"), "GET");
    EXPECT_EQ(line->field("has_origin"), "false");
}

TEST(StartHttpServer, LogsTheUrlsOnceBoundAndTheBindErrorAsTheCause) {
    auto& logs = td_test::log_capture();
    tdlib::async::Runtime rt{tdlib::async::Runtime::Options{.worker_threads = 2}};
    const auto port = td_test::free_loopback_port();
    tdlib::async::CancellationToken stop;
    (void)logs.take();
    auto task = rt.spawn(start_http_server(bare_state(), stop, port));
    std::optional<Client> c;
    // The server binds on a runtime thread, so early connections may be refused. Up to 500
    // attempts, 5 ms apart, allow it about 2.5 s.
    for (int i = 0; i < 500 && !c; ++i) {
        try {
            c.emplace(port);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->send("GET", "/health").result_int(), 200u);
    EXPECT_EQ(c->remote_endpoint().address, "127.0.0.1");
    // Searched without waiting: the line must already be there once a request has been answered.
    auto info = logs.find("daemon HTTP API listening on 127.0.0.1");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->field("base_url"), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(info->field("ws_url"), "ws://127.0.0.1:" + std::to_string(port) + "/ws");

    // A second server on the same port: no listening line, an error that names the port and the cause.
    (void)logs.take();
    tdlib::async::CancellationToken stop2;
    // The first server still holds the port, so this returns with an error at once. Nothing
    // cancels stop2, so a second server that did manage to bind would block the test here.
    auto second = rt.block_on(start_http_server(bare_state(), stop2, port));
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
    EXPECT_NE(second.error().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << second.error();
    EXPECT_FALSE(logs.find("daemon HTTP API listening on 127.0.0.1").has_value());
    auto failed = logs.find("daemon HTTP API cannot listen; the daemon stops");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->level, tdlib::log::Level::Error);
    // The caller and the log get the same text, so the cause can be found from either.
    EXPECT_EQ(failed->field("error"), second.error());

    stop.cancel();
    auto r = rt.block_on(task.join());
    // The outer result says that the task ran to its end, the inner one is the server's own:
    // stopping by cancellation counts as success, not as an error.
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
}

}  // namespace

}  // namespace tests_server_test

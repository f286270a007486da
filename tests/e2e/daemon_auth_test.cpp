// The real daemon's local API access: the connect exchange three ways, session tokens on a resource
// route, and tokens of an earlier run refused.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/net.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/text/encoding.hpp"

namespace e2e_daemon_auth_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using td_e2e::daemon_opts;
using td_test::http::Client;


// Decodes the nth dot-separated part of a token, counted from 0: header, payload, signature. For
// "aa.bb.cc" and n = 1, start becomes 3 and end 5, which takes "bb". An n just past the last part
// wraps to 0 through npos + 1 and gives the first part again.
std::string part(const std::string& token, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = token.find('.', start) + 1;
    auto end = token.find('.', start);
    // For the last part end is npos; substr cuts the oversized count at the end of the string.
    auto bytes = tdlib::text::base64url_decode(token.substr(start, end - start)).value();
    return std::string(bytes.begin(), bytes.end());
}


}  // namespace

// Two runs share one home and so one profile and port. The values declared ahead of the blocks
// carry the first run's secrets into the second run and into the log search at the end.
TEST(DaemonAuth, ConnectThreeWaysAndSessionTokensOnResourceRoutes) {
    td_test::TempDir home;
    auto opts = daemon_opts(home);
    // Request lines are logged at debug, and those are where a token sent in a query could show
    // up.
    opts.env["TD_LOG"] = "debug";
    const auto port = td_test::profile_api_port(td_test::private_profile(home));
    std::vector<std::string> issued;
    std::string local_token;
    std::string old_session;
    {
        td_test::Child daemon(opts);
        ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
        auto c = td_test::http::connect_when_listening(port);
        ASSERT_TRUE(c.has_value());
        local_token = td_test::read_file(home / "data" / td_test::app_dir_name(home) / ".daemon-token");

        // The same local token travels three ways: as a form field, as a Bearer header and in the
        // query. The form sends the pid as text, yet the payload checked below must hold it as a
        // number.
        auto form = c->send("POST", "/auth/connect", "pid=4242&clientType=gui&token=" + local_token,
                            {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}});
        auto bearer = c->send("POST", "/auth/connect", R"({"pid":4242,"clientType":"gui"})",
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + local_token}});
        auto query = c->send("POST", "/auth/connect?token=" + local_token, R"({"pid":4242,"clientType":"gui"})",
                             {{"Content-Type", "application/json"}});
        for (auto* r : {&form, &bearer, &query}) {
            ASSERT_EQ(r->result_int(), 200u) << r->body();
            // The ordered variant keeps the keys as they were written; plain nlohmann::json sorts
            // them, and the order could not be checked.
            auto j = nlohmann::ordered_json::parse(r->body());
            std::vector<std::string> keys;
            for (auto& [k, v] : j.items()) keys.push_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"sessionToken", "expiresInSecs", "refreshAtSecs"}));
            EXPECT_EQ(j["expiresInSecs"], 300);
            // Refreshing at 240 of 300 seconds leaves a client 60 seconds to get a new token
            // before the old one expires.
            EXPECT_EQ(j["refreshAtSecs"], 240);
            issued.push_back(j["sessionToken"].get<std::string>());
        }
        // The token from the form request, as the loop goes in that order. The reference stays
        // valid because nothing is added to the vector after this.
        const std::string& tok = issued[0];
        EXPECT_EQ(part(tok, 0), R"({"typ":"JWT","alg":"HS256"})");
        auto payload = nlohmann::ordered_json::parse(part(tok, 1));
        std::vector<std::string> keys;
        for (auto& [k, v] : payload.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"iss", "sub", "iat", "exp", "pid", "clientType", "jti", "accessLevel",
                                                  "encryptionReady"}));
        EXPECT_EQ(payload["iss"], "tandrel-daemon");
        EXPECT_EQ(payload["sub"], "frontend");
        EXPECT_EQ(payload["pid"], 4242);
        EXPECT_EQ(payload["clientType"], "gui");
        // Only the difference is compared, so the test does not depend on the clock.
        EXPECT_EQ(payload["exp"].get<std::int64_t>() - payload["iat"].get<std::int64_t>(), 300);
        const auto jti = payload["jti"].get<std::string>();
        EXPECT_EQ(jti.size(), 32u);
        EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(payload["accessLevel"], 2);
        EXPECT_EQ(payload["encryptionReady"], false);

        // Without credentials the route refuses, so the 200 answers below are due to the token.
        EXPECT_EQ(c->send("GET", "/status").result_int(), 401u);
        // The scheme may be followed by several spaces in the header, and in the query the space
        // may be written as "+" or "%20". An empty header marks the query cases.
        for (const auto& [target, header] : std::vector<std::pair<std::string, std::string>>{
                 {"/status", "Session " + tok}, {"/status", "Session    " + tok}, {"/status?auth=Session+" + tok, ""},
                 {"/status?auth=Session%20" + tok, ""}}) {
            SCOPED_TRACE(target + " " + header);
            auto r = header.empty() ? c->send("GET", target) : c->send("GET", target, "", {{"Authorization", header}});
            EXPECT_EQ(r.result_int(), 200u) << r.body();
            EXPECT_NE(r.body().find(R"("uptimeSeconds":)"), std::string::npos);
        }
        old_session = tok;
        daemon.signal(SIGTERM);
        // The first run must be over before the next block starts, or the second daemon would find
        // the port taken.
        EXPECT_EQ(daemon.wait(20s).exit_code, 0);
    }
    {
        td_test::Child daemon(opts);
        ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
        auto c = td_test::http::connect_when_listening(port);
        ASSERT_TRUE(c.has_value());
        // Normally the token is still well within its 300 seconds here, so it is the restart that
        // ends it, not its age.
        auto r = c->send("GET", "/status", "", {{"Authorization", "Session " + old_session}});
        EXPECT_EQ(r.result_int(), 401u);
        EXPECT_EQ(r.body(), R"({"error":"invalid_session_token"})");
        daemon.signal(SIGTERM);
        auto end = daemon.wait(20s);
        EXPECT_EQ(end.exit_code, 0);
        EXPECT_EQ(end.out.find(local_token), std::string::npos);
    }
    const std::string logs = td_e2e::daemon_logs(home);
    // Shows that debug request lines did reach the logs; without it the searches below could pass
    // on logs that hold none.
    EXPECT_NE(logs.find("daemon cors middleware received request"), std::string::npos);
    EXPECT_EQ(logs.find(local_token), std::string::npos);
    // Covers the tokens of all three exchanges; the first was also sent in the query of the status
    // requests, where a target logged as received would reveal it.
    for (const auto& t : issued) {
        EXPECT_EQ(logs.find(t), std::string::npos);
        EXPECT_EQ(logs.find(t.substr(t.rfind('.') + 1)), std::string::npos);  // not even the signature
    }
}

}  // namespace e2e_daemon_auth_test

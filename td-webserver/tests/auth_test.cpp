/*
 * Tests who gets into a loopback daemon API: session tokens, the connect endpoint that issues
 * them, the rate limits, and the check that the peer socket belongs to the expected local user. A
 * fixed secret lets the tests sign tokens themselves, well-formed or deliberately wrong, and
 * compare the answer with what the server gives. Most tests start a real HTTP server through one
 * fixture and share its security state, so they can allow pids or read counters behind the
 * server's back. Tables of cases drive the larger tests, each row naming the input and the
 * expected status. Log checks first empty the shared capture, then send the request, then read
 * what was logged. Where a count over time matters, a hand-moved clock replaces the real one.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/admission.hpp"
#include "security/connect.hpp"
#include "security/peer_user.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_webserver/api/server.hpp"
#include "td_webserver/security/claims.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/text/encoding.hpp"

namespace tests_auth_test {

namespace {

using namespace td_webserver;
using security::claims::SessionTokenClaims;
using td_test::http::Client;
using td_test::http::Served;

// Both the tests and the served API use this key, so a token signed here verifies there, and one
// signed with another key must fail.
constexpr security::SecurityState::Secret kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Seconds since the epoch. The manual clock takes milliseconds, hence the factor of 1000 wherever
// this feeds it.
constexpr std::int64_t kNow = 1'800'000'000;

// The fields are filled by position, so reordering the members of the claims type would silently
// put values in the wrong place. The expiry is derived from iat: 1800000000 gives 1800000300.
// Passing another iat is how a test gets a token that is already expired.
SessionTokenClaims claims(std::uint32_t pid = 4242, std::int64_t iat = kNow) {
    return {"tandrel-daemon", "frontend", iat, iat + 300, pid, "gui", "00112233445566778899aabbccddeeff", 2, false};
}

// The overlay cases sign plain text, so the text has to go through the same unpadded-alphabet
// encoding that the token format uses for its parts.
std::string b64(std::string_view s) { return tdlib::text::base64url_encode(s); }

// A token over hand-made header and payload texts, signed with `secret`.
std::string raw_token(std::string_view header, std::string_view payload, security::claims::Secret secret = kSecret) {
    // The tag is computed over the encoded text of both parts including the dot, as JWT requires.
    // Because the signature is right for whatever text is passed in, a refusal of such a token
    // comes from its header or claims and not from its tag.
    std::string input = b64(header) + "." + b64(payload);
    auto tag = tdlib::crypto::hmac_sha256(tdlib::crypto::ByteView(secret.data(), secret.size()), tdlib::crypto::as_bytes(input));
    return input + "." + tdlib::text::base64url_encode(tdlib::text::ByteView(tag.data(), tag.size()));
}

TEST(SessionToken, VerificationTable) {
    // Expiry is judged against this clock and not real time, so the cases just before and after
    // the limit cannot drift.
    tdlib::async::ManualClock clock(kNow * 1000);
    const std::string good = security::claims::sign_session_token(claims(), kSecret).value();
    const std::string hs = R"({"typ":"JWT","alg":"HS256"})";
    // Starts from the JSON of valid claims, removes `drop` if given, then lays the members of
    // `extra` over it. One row therefore differs from a good token in one respect only:
    // {"pid":4294967296} replaces the pid and keeps the rest. The ordered JSON type keeps existing
    // members in place and appends new ones.
    auto payload = [](std::string_view extra, std::string_view drop = "") {
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(tdlib::json::write_compact(claims()).value());
        if (!drop.empty()) j.erase(std::string(drop));
        auto e = nlohmann::ordered_json::parse(extra.empty() ? "{}" : extra);
        for (auto& [k, v] : e.items()) j[k] = v;
        return j.dump();
    };
    // A single flipped bit (first byte 1 becomes 0) is enough to show that the whole key counts.
    auto other_secret = kSecret;
    other_secret[0] ^= 1;
    // The two time rows bracket a grace period of 60 s after exp: 300 + 59 passes, 300 + 61 does
    // not. The numeric rows sit just outside their types: 4294967296 is one more than 32 bits
    // hold, 256 one more than 8 bits. An unknown member is tolerated, a missing known one is not,
    // and an audience passes only as an empty array.
    struct Case {
        std::string what, token;
        std::int64_t now_s;
        bool ok;
    } cases[] = {
        {"valid", good, kNow, true},
        {"59 s past exp", good, kNow + 300 + 59, true},
        {"61 s past exp", good, kNow + 300 + 61, false},
        {"HS512", raw_token(R"({"typ":"JWT","alg":"HS512"})", payload("")), kNow, false},
        {"none", raw_token(R"({"typ":"JWT","alg":"none"})", payload("")), kNow, false},
        {"changed signature", good.substr(0, good.size() - 2) + (good.ends_with("AA") ? "AB" : "AA"), kNow, false},
        {"other secret", raw_token(hs, payload(""), other_secret), kNow, false},
        {"sub Frontend", raw_token(hs, payload(R"({"sub":"Frontend"})")), kNow, false},
        {"aud string", raw_token(hs, payload(R"({"aud":"x"})")), kNow, false},
        {"aud array", raw_token(hs, payload(R"({"aud":["x"]})")), kNow, false},
        {"aud empty array", raw_token(hs, payload(R"({"aud":[]})")), kNow, true},
        {"extra member", raw_token(hs, payload(R"({"zzz":1})")), kNow, true},
        {"no encryptionReady", raw_token(hs, payload("", "encryptionReady")), kNow, false},
        {"pid 4294967296", raw_token(hs, payload(R"({"pid":4294967296})")), kNow, false},
        {"accessLevel 256", raw_token(hs, payload(R"({"accessLevel":256})")), kNow, false},
        {"exp -1", raw_token(hs, payload(R"({"exp":-1})")), kNow, false},
        {"wrong issuer", raw_token(hs, payload(R"({"iss":"other"})")), kNow, false},
        {"two parts", good.substr(0, good.rfind('.')), kNow, false},
        {"four parts", good + ".x", kNow, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Set anew for each row, since the previous row may have moved the time past the expiry.
        clock.set_ms(k.now_s * 1000);
        auto r = security::claims::verify_session_token(k.token, kSecret, clock);
        EXPECT_EQ(r.has_value(), k.ok) << (r ? "" : r.error());
        // Only this row proves that signing and verifying bring back the same claims; the other
        // accepted rows check acceptance alone.
        if (k.what == "valid") {
            EXPECT_EQ(*r, claims());
        }
    }
    // The header bytes and the payload's member order.
    auto dot = good.find('.');
    // Compares bytes, not parsed JSON, so a signer that wrote alg before typ or added blanks would
    // fail here although the header meant the same.
    EXPECT_EQ(tdlib::text::base64url_decode(good.substr(0, dot)).value(),
              tdlib::text::Bytes(hs.begin(), hs.end()));
}

// A daemon-like API on loopback with a known secret and a chosen local user.
struct Api {
    // The order of these three members matters: state is built from security, and served from
    // state. Destruction runs backwards, so the server goes before the state it works on. Security
    // is shared, which lets a test allow a pid or read the limiter that the running handler uses.
    std::shared_ptr<security::SecurityState> security;
    api::DaemonApiState state;
    Served served;

    // A uid other than the test's own makes each of the test's connections look like another
    // user's. The monotonic clock drives the rate limiter only, so moving it does not age a
    // session token.
    explicit Api(std::uint32_t uid = security::SecurityState::effective_uid(),
                 std::shared_ptr<tdlib::async::MonotonicClock> mono = tdlib::async::system_monotonic_clock(),
                 std::chrono::milliseconds refusal_log_interval = tdlib::log::BurstWarning::kDefaultInterval)
        : security(std::make_shared<security::SecurityState>(kSecret, std::make_shared<security::RateLimiter>(mono), uid, nullptr,
                                                             refusal_log_interval)),
          state(api::DaemonApiState::create("local-token", nullptr, security)),
          served(api::build_api_handler(state)) {}

    // Signed at the wall-clock time, because the server judges expiry by real time and the fixed
    // kNow would not fit. Signing does not put the pid on the allow list; a test that wants the
    // token served calls allow_pid first.
    std::string token(std::uint32_t pid) {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return security::claims::sign_session_token(claims(pid, now), kSecret).value();
    }
};

// Values go in as they are, without percent-encoding, so a caller controls the exact bytes on the
// wire: "%2B17" and "+17" are different inputs here.
std::string connect_form(std::string_view pid, std::string_view token) {
    return "pid=" + std::string(pid) + "&clientType=gui&token=" + std::string(token);
}

TEST(SessionAuth, CredentialsThroughRealHttp) {
    auto& logs = td_test::log_capture();
    Api a;
    // Without this the good tokens below would be answered 403 instead of 200.
    a.security->allow_pid(4242);
    const std::string tok = a.token(4242);
    Client c(a.served.port);
    const std::string missing = R"({"error":"missing_session_token"})";
    const std::string scheme =
        R"({"error":"invalid_auth_scheme","message":"expected 'Session ' prefix; use POST /auth/connect to obtain a session token"})";
    // The rows fix which credential counts. A header with the Session scheme beats the query, even
    // when its token is nonsense. A header with a non-ASCII byte is passed over and the query is
    // read. The scheme is case-sensitive, extra blanks around the token are ignored, and of two
    // auth parameters an ordinary route takes the first. A scheme with nothing after it counts as
    // a missing token, not an invalid one.
    struct Case {
        std::string target;
        std::optional<std::string> header;
        unsigned status;
        std::string body;  // "" for any
    } cases[] = {
        {"/status", std::nullopt, 401, missing},
        {"/status?auth=Session+%20+", std::nullopt, 401, missing},  // (a header's trailing blanks never arrive)
        {"/status", "session " + tok, 401, scheme},
        {"/status", "Bearer " + tok, 401, scheme},
        {"/status?auth=" + tok, std::nullopt, 401, scheme},
        {"/status?auth=Session+" + tok, "Session nonsense", 401, R"({"error":"invalid_session_token"})"},
        {"/status?auth=Session+" + tok, "Session \x80" + tok, 200, ""},
        {"/status", "Session   " + tok + "  ", 200, ""},
        {"/status?auth=Session+" + tok, std::nullopt, 200, ""},
        {"/status?auth=Session%20" + tok + "&auth=x", std::nullopt, 200, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target + " | " + k.header.value_or("<none>"));
        td_test::http::Headers headers{{"Host", "x"}};
        // With no header in the row nothing is added, which differs from sending an empty one: the
        // query is then the only place a credential can come from.
        if (k.header) headers.emplace_back("Authorization", *k.header);
        c.write("GET", k.target, {}, headers);
        auto res = c.read();
        EXPECT_EQ(res.result_int(), k.status);
        if (!k.body.empty()) {
            EXPECT_EQ(res.body(), k.body);
        }
    }
    (void)logs.take();
    // The token is correctly signed and unexpired, but nobody allowed pid 77. That makes it a 403
    // and not a 401, and the warning must name the pid.
    auto refused = c.send("GET", "/status", "", {{"Authorization", "Session " + a.token(77)}});
    EXPECT_EQ(refused.result_int(), 403u);
    EXPECT_EQ(refused.body(), R"({"error":"pid_not_allowed"})");
    auto warn = logs.find("PID not in whitelist");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->field("pid"), "77");
    EXPECT_EQ(warn->target, "td_webserver::security::middleware");
}

TEST(Connect, EdgeCases) {
    Api a;
    Client c(a.served.port);
    // The charset parameter is there to show that the form type is recognised by more than an
    // exact string match.
    const std::string form = "application/x-www-form-urlencoded; charset=UTF-8";
    const std::string bad = R"({"error":"invalid_connect_request"})";
    const std::string unauthorized = R"({"error":"unauthorized"})";
    // A form is percent-decoded first: "%2B17" becomes "+17" and is read as 17, while a raw "+17"
    // becomes " 17" and is refused. A repeated pid takes the last value in a form but is an error
    // in JSON. The long row has 38 bytes of form plus 3 for "&x=", so 16385 - 41 filler bytes make
    // it exactly 16385, one over 16 KiB.
    struct Case {
        std::string what, target, content_type, body;
        // An empty content type means that the header is left out. The array row uses this: its
        // body is still read as JSON, with pid and client type by position.
        std::optional<std::string> authorization;
        // The token may come from a form field, a Bearer header or the query, but not from a JSON
        // member. A token field in a form decides alone: wrong or empty, it is refused even beside
        // a correct Bearer header.
        unsigned status;
        std::optional<std::uint32_t> pid;  // the token's pid on 200
    } cases[] = {
        {"form", "/auth/connect", form, connect_form("4242", "local-token"), std::nullopt, 200, 4242},
        {"%2B17", "/auth/connect", form, connect_form("%2B17", "local-token"), std::nullopt, 200, 17},
        {"+17", "/auth/connect", form, connect_form("+17", "local-token"), std::nullopt, 400, {}},
        {"-1", "/auth/connect", form, connect_form("-1", "local-token"), std::nullopt, 400, {}},
        {"4294967296", "/auth/connect", form, connect_form("4294967296", "local-token"), std::nullopt, 400, {}},
        {"empty pid", "/auth/connect", form, connect_form("", "local-token"), std::nullopt, 400, {}},
        {"no clientType", "/auth/connect", form, "pid=1&token=local-token", std::nullopt, 400, {}},
        {"pid twice", "/auth/connect", form, "pid=1&" + connect_form("9", "local-token"), std::nullopt, 200, 9},
        {"16385 bytes", "/auth/connect", form, connect_form("1", "local-token") + "&x=" + std::string(16385 - 41, 'a'), std::nullopt, 400, {}},
        {"empty json", "/auth/connect", "application/json", "", "Bearer local-token", 400, {}},
        {"json then text", "/auth/connect", "application/json", R"({"pid":1,"clientType":"gui"} x)", "Bearer local-token", 400, {}},
        {"json pid twice", "/auth/connect", "application/json", R"({"pid":1,"pid":2,"clientType":"gui"})", "Bearer local-token", 400, {}},
        {"json bearer", "/auth/connect", "application/json", R"( {"pid":4242,"clientType":"gui","x":[1]} )", "Bearer local-token", 200, 4242},
        {"json query token", "/auth/connect?token=local-token", "application/json", R"({"pid":4243,"clientType":"gui"})", std::nullopt, 200, 4243},
        {"array", "/auth/connect", "", R"([4244,"gui"])", "Bearer local-token", 200, 4244},
        {"json token member only", "/auth/connect", "application/json", R"({"pid":5,"clientType":"gui","token":"local-token"})", std::nullopt, 401, {}},
        {"wrong form token beside bearer", "/auth/connect", form, connect_form("6", "nope"), "Bearer local-token", 401, {}},
        {"empty form token", "/auth/connect", form, connect_form("6", ""), "Bearer local-token", 401, {}},
        {"lower-case bearer", "/auth/connect", "application/json", R"({"pid":6,"clientType":"gui"})", "bearer local-token", 401, {}},
        {"third word", "/auth/connect", "application/json", R"({"pid":6,"clientType":"gui"})", "Bearer local-token x", 401, {}},
    };
    // Collects the token ids over all accepted rows. Pid 4242 connects twice, so equal claims must
    // still get different ids.
    std::set<std::string> jtis;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        td_test::http::Headers headers{{"Host", "x"}};
        if (!k.content_type.empty()) headers.emplace_back("Content-Type", k.content_type);
        if (k.authorization) headers.emplace_back("Authorization", *k.authorization);
        Client fresh(a.served.port);  // a refused body may close the connection
        fresh.write("POST", k.target, k.body, headers);
        auto res = fresh.read();
        EXPECT_EQ(res.result_int(), k.status) << res.body();
        // Whatever was wrong with the body, the client sees the same text and cannot tell which
        // check it failed.
        if (k.status == 400) {
            EXPECT_EQ(res.body(), bad);
        }
        if (k.status == 401) {
            EXPECT_EQ(res.body(), unauthorized);
        }
        // Pids 5 and 6 occur only in rows answered 401, so if either is allowed after a refused
        // row, a connect had its effect before its token was checked. A refusal carries no token,
        // so the checks below are skipped.
        if (k.status != 200) {
            EXPECT_FALSE(a.security->is_pid_allowed(6));
            EXPECT_FALSE(a.security->is_pid_allowed(5));
            continue;
        }
        auto body = nlohmann::ordered_json::parse(res.body());
        EXPECT_EQ(body["expiresInSecs"], 300);
        // The refresh time must lie before the expiry; here the client has 60 s of the 300 left in
        // which to renew.
        EXPECT_EQ(body["refreshAtSecs"], 240);
        // Position 0 pins both the member order and the absence of blanks, which parsing the body
        // would hide.
        EXPECT_EQ(res.body().find(R"({"sessionToken":")"), 0u);
        // The server signed with real time, so the manual clock of the token tests would not do
        // here.
        tdlib::async::SystemClock wall;
        auto cl = security::claims::verify_session_token(body["sessionToken"].get<std::string>(), kSecret, wall);
        ASSERT_TRUE(cl.has_value());
        EXPECT_EQ(cl->pid, *k.pid);
        EXPECT_EQ(cl->exp - cl->iat, 300);
        EXPECT_EQ(cl->access_level, 2);
        EXPECT_FALSE(cl->encryption_ready);
        EXPECT_EQ(cl->client_type, "gui");
        EXPECT_EQ(cl->jti.size(), 32u);
        EXPECT_EQ(cl->jti.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Connecting is what puts a pid on the allow list; the token by itself would still be
        // answered 403.
        EXPECT_TRUE(a.security->is_pid_allowed(*k.pid));
        jtis.insert(cl->jti);
    }
    // Six rows expect 200, so six distinct ids mean that none was repeated.
    EXPECT_EQ(jtis.size(), 6u);  // every token its own id
}

// Only failed connects are counted, 100 a minute from one address: a web page that posts
// tokenless connects from the user's browser spends that budget, never the real client's.
TEST(Connect, FailuresSpendTheirOwnBudgetNeverTheTokenHolders) {
    // This clock stands still until advanced, so all the requests below fall into one window
    // however slowly the test runs.
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    Api a(security::SecurityState::effective_uid(), clock);
    const td_test::http::Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
    const std::string refused = R"({"error":"rate_limit_exceeded","retry_after_secs":60})";
    Client c(a.served.port);
    // Successes are not counted.
    for (int i = 0; i < 150; ++i) ASSERT_EQ(c.send("POST", "/auth/connect", connect_form("1", "local-token"), form).result_int(), 200u) << i;
    // A hundred failures of any kind, then the failing are refused.
    for (int i = 0; i < 110; ++i) {
        Client fresh(a.served.port);  // a refused request may leave its connection closed
        auto r = fresh.send("POST", "/auth/connect", R"({"pid":1,"clientType":"page"})", {{"Content-Type", "text/plain"}});
        // Requests 0 to 99 use up the hundred and still get 401; from 100 on the answer is 429.
        // The 150 successes before the loop would have brought the 429 forward had they been
        // counted.
        ASSERT_EQ(r.result_int(), i < 100 ? 401u : 429u) << i;
        if (i >= 100) {
            EXPECT_EQ(r.body(), refused);
        }
    }
    // The budget is spent by now, and all rows come from the same address. A correct token gets
    // through by any of its three ways, while a wrong or absent one gets 429 where it would
    // otherwise get 401.
    struct Case {
        std::string what, target, content_type, body;
        std::optional<std::string> authorization;
        unsigned status;
    } cases[] = {
        {"form token", "/auth/connect", form[0].second, connect_form("7", "local-token"), std::nullopt, 200},
        {"bearer", "/auth/connect", "application/json", R"({"pid":8,"clientType":"gui"})", "Bearer local-token", 200},
        {"query token", "/auth/connect?token=local-token", "application/json", R"({"pid":9,"clientType":"gui"})", std::nullopt, 200},
        {"wrong form token", "/auth/connect", form[0].second, connect_form("10", "nope"), std::nullopt, 429},
        {"wrong bearer", "/auth/connect", "application/json", R"({"pid":11,"clientType":"gui"})", "Bearer nope", 429},
        {"no token", "/auth/connect", "", R"({"pid":12,"clientType":"gui"})", std::nullopt, 429},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        td_test::http::Headers headers{{"Host", "x"}};
        if (!k.content_type.empty()) headers.emplace_back("Content-Type", k.content_type);
        if (k.authorization) headers.emplace_back("Authorization", *k.authorization);
        Client fresh(a.served.port);
        auto r = fresh.send("POST", k.target, k.body, headers);
        EXPECT_EQ(r.result_int(), k.status) << r.body();
    }
    EXPECT_FALSE(a.security->is_pid_allowed(10));

    // Over the budget the refusal comes before the body: a client that has not sent it is answered
    // (by a server that would wait minutes for the body).
    {
        // With a body timeout of ten minutes, an answer within the 30 s of the poll below cannot
        // be the timeout's doing.
        tdlib::http::ServerLimits patient;
        patient.body_timeout = std::chrono::minutes(10);
        // A second server over the same state, so the budget spent through the first one is spent
        // here too.
        Served slow(api::build_api_handler(a.state), 2, patient);
        Client silent(slow.port);
        // The headers announce 1000 bytes and none follow. Sent raw, because a normal client call
        // would supply a matching body.
        silent.write_raw("POST /auth/connect HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
        pollfd answer{silent.native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&answer, 1, 30'000), 1) << "no answer without the body";
        EXPECT_EQ(silent.read().result_int(), 429u);
    }

    // The window moves on: failures are answered as failures again.
    clock->advance(std::chrono::seconds(61));
    // 61 s is just past the 60 s that the refusal told the client to wait.
    Client later(a.served.port);
    EXPECT_EQ(later.send("POST", "/auth/connect", R"({"pid":1,"clientType":"page"})", {{"Content-Type", "text/plain"}}).result_int(), 401u);
}

TEST(ApiRouter, EveryRowIsBehindTheSessionLayer) {
    auto& logs = td_test::log_capture();
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    // With time standing still, no request leaves the limiter's window and the exact counts below
    // hold.
    Api a(security::SecurityState::effective_uid(), clock);
    a.security->allow_pid(4242);
    const std::string auth = "Session " + a.token(4242);
    // The ids in the paths (e1, d1, b1, r1) stand for things that need not exist. The test asks
    // only whether the route is there and guarded, not whether it succeeds.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"GET", "/clipboard/entries"}, {"POST", "/clipboard/entries/clear"}, {"GET", "/clipboard/entries/e1"},
        {"DELETE", "/clipboard/entries/e1"}, {"POST", "/clipboard/entries/e1/favorite"}, {"GET", "/clipboard/stats"},
        {"GET", "/clipboard/entries/e1/resource"}, {"GET", "/search/query?query=a"}, {"GET", "/search/status"},
        {"POST", "/search/rebuild"}, {"GET", "/device/me"}, {"GET", "/member/d1/sync-preferences"},
        {"PATCH", "/member/d1/sync-preferences"}, {"GET", "/settings"}, {"PUT", "/settings"},
        {"POST", "/v2/setup/initialize"}, {"POST", "/v2/setup/issue-invitation"}, {"POST", "/v2/setup/redeem"},
        {"POST", "/v2/setup/cancel"}, {"POST", "/v2/setup/reset"}, {"GET", "/v2/setup/state"},
        {"POST", "/v2/setup/switch-space"}, {"GET", "/v2/setup/migration-progress"}, {"GET", "/encryption/state"},
        {"POST", "/encryption/unlock"}, {"POST", "/encryption/lock"}, {"GET", "/encryption/keychain-access"},
        {"GET", "/storage/stats"}, {"POST", "/storage/clear-cache"}, {"POST", "/pairing/unpair"},
        {"GET", "/clipboard/blobs/b1"}, {"GET", "/clipboard/thumbnails/r1"}, {"GET", "/upgrade/status"},
        {"POST", "/upgrade/ack"}, {"GET", "/status"}, {"GET", "/peers"}, {"GET", "/paired-devices"},
        {"POST", "/presence/refresh"}, {"GET", "/lifecycle/status"}, {"POST", "/lifecycle/retry"},
        {"POST", "/lifecycle/ready"}, {"POST", "/clipboard/restore/e1"},
    };
    // Ties the list to the count expected from the limiter below; a row added here needs both
    // numbers changed.
    ASSERT_EQ(rows.size(), 42u);
    Client c(a.served.port);
    for (const auto& [method, path] : rows) {
        SCOPED_TRACE(method + " " + path);
        auto anon = c.send(method, path);
        EXPECT_EQ(anon.result_int(), 401u);
        auto res = c.send(method, path, "", {{"Authorization", auth}});
        EXPECT_NE(res.result_int(), 401u);
        // An empty 404 is how an unrouted path shows itself. A 404 with a body comes from a
        // handler that did not find the item, and that is acceptable here.
        EXPECT_FALSE(res.result_int() == 404 && res.body().empty());
        EXPECT_NE(res.result_int(), 405u);
    }
    // 84 requests so far, 42 of them counted.
    EXPECT_EQ(a.security->rate_limiter()->recorded("4242"), 42u);
    EXPECT_FALSE(a.security->rate_limiter()->has_key("unknown"));

    // The path also fits the entry-by-id row with the id "clear". The 405 shows that the literal
    // route wins and does not fall back to the other. Without a session the answer is 401, so the
    // method is not revealed first.
    auto clear = c.send("GET", "/clipboard/entries/clear");
    EXPECT_EQ(clear.result_int(), 401u);
    clear = c.send("GET", "/clipboard/entries/clear", "", {{"Authorization", auth}});
    EXPECT_EQ(clear.result_int(), 405u);
    EXPECT_EQ(clear["Allow"], "POST");
    EXPECT_EQ(c.send("POST", "/clipboard/restore", "", {{"Authorization", auth}}).result_int(), 404u);
    EXPECT_EQ(c.send("GET", "/clipboard/restore/e1", "", {{"Authorization", auth}}).result_int(), 405u);
    // %FF decodes to a byte that is not valid UTF-8, so the id is refused before any restore is
    // tried.
    auto bad_id = c.send("POST", "/clipboard/restore/%FF", "", {{"Authorization", auth}});
    EXPECT_EQ(bad_id.result_int(), 400u);
    EXPECT_TRUE(bad_id.body().starts_with("Invalid URL: "));
    // A row whose facade this bare application lacks.
    auto absent = c.send("GET", "/storage/stats", "", {{"Authorization", auth}});
    EXPECT_EQ(absent.result_int(), 503u);
    EXPECT_EQ(absent.body(), R"({"code":"runtime_unavailable","message":"storage facade unavailable"})");

    // Failures through the shared answer: one ERROR line each.
    (void)logs.take();
    // The client gets only the generic error; the reason goes to the log, where it must appear
    // once and not again in an outer layer.
    auto failed = c.send("POST", "/clipboard/restore/e1", "", {{"Authorization", auth}});
    EXPECT_EQ(failed.result_int(), 500u);
    EXPECT_EQ(failed.body(), R"({"error":"internal_error"})");
    int errors = 0;
    for (auto& e : logs.take())
        if (e.level == tdlib::log::Level::Error) {
            ++errors;
            EXPECT_EQ(e.field("error"), "clipboard_restore facade unavailable in this entry point");
        }
    EXPECT_EQ(errors, 1);

    // The budget: 100 counted requests, then 429.
    while (a.security->rate_limiter()->recorded("4242") < 100)
        ASSERT_NE(c.send("GET", "/status", "", {{"Authorization", auth}}).result_int(), 429u);
    // The loop above reads the limiter and does not assume a number, so it does not matter which
    // of the earlier probes were counted. It stops at exactly 100, and this request is the first
    // beyond the budget.
    auto over = c.send("GET", "/status", "", {{"Authorization", auth}});
    EXPECT_EQ(over.result_int(), 429u);
    EXPECT_EQ(over.body(), R"({"error":"rate_limit_exceeded","retry_after_secs":60})");
}

// A connected pair of sockets on `ip` (plain POSIX): the client's and the server's address, or
// nothing when the address cannot be used here.
struct Pair {
    // -1 marks a descriptor that was not opened. The destructor closes only the others, so a pair
    // that failed halfway leaks nothing.
    int listener = -1, client = -1, accepted = -1;
    tdlib::http::SocketAddress client_address, server_address;
    ~Pair() {
        for (int fd : {listener, client, accepted})
            if (fd >= 0) ::close(fd);
    }
};

// Returns false if the address cannot be bound, listened on, connected to or accepted from.
// Descriptors opened up to that point stay in `p`, whose destructor closes them. The caller passes
// a fresh Pair, as old descriptors would be overwritten.
bool connect_pair(const std::string& ip, Pair& p) {
    const int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    p.listener = ::socket(family, SOCK_STREAM, 0);
    if (::bind(p.listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(p.listener, 1) != 0) return false;
    // Reads back the port the kernel chose; `ss` then serves as the address to connect to and,
    // further down, as the server's address.
    socklen_t got = sizeof ss;
    ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&ss), &got);
    p.client = ::socket(family, SOCK_STREAM, 0);
    // On a listening socket the kernel completes the connection from its backlog, so this returns
    // before accept is called and one thread can play both ends.
    if (::connect(p.client, reinterpret_cast<sockaddr*>(&ss), got) != 0) return false;
    p.accepted = ::accept(p.listener, nullptr, nullptr);
    // Turns a socket address into numeric text and a port in host byte order, the form in which
    // the owner lookup takes its arguments.
    auto text = [](const sockaddr_storage& a) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
            return tdlib::http::SocketAddress{buf, ntohs(v4->sin_port)};
        }
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
        return tdlib::http::SocketAddress{buf, ntohs(v6->sin6_port)};
    };
    p.server_address = text(ss);
    // The client's port is assigned during connect, so it can be read only now.
    sockaddr_storage mine{};
    got = sizeof mine;
    ::getsockname(p.client, reinterpret_cast<sockaddr*>(&mine), &got);
    p.client_address = text(mine);
    return p.accepted >= 0;
}

// The owner of the client's end is found by the exact address pair, on IPv4 and IPv6; a pair
// that is not a connection has none.
TEST(PeerUser, TheOwnerOfOneSocketIsFoundByItsAddressPair) {
    for (const std::string ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        Pair p;
        if (!connect_pair(ip, p)) {
            EXPECT_EQ(ip, "::1") << "IPv4 loopback must be usable";
            continue;  // no IPv6 loopback in this sandbox
        }
        EXPECT_EQ(security::socket_owner_uid(p.client_address, p.server_address), std::optional<std::uint32_t>(::geteuid()));
        auto other_port = p.server_address;
        // Flipping the lowest bit gives a neighbouring port, 50000 becoming 50001 and the reverse.
        // It always differs from the real one and cannot overflow 16 bits.
        other_port.port = static_cast<std::uint16_t>(other_port.port ^ 1);
        EXPECT_EQ(security::socket_owner_uid(p.client_address, other_port), std::nullopt);
    }
}

// The proof reads the credential as the door the request goes to reads it, and holds while the
// token is accepted: until 60 s past its expiry.
TEST(AdmissionProof, OnlyASessionTheDoorWouldServeFromTheLocalUserProvesAClient) {
    Api a;
    a.security->allow_pid(4242);
    // Has the same secret and allowed pid, so the token from `a` is valid here as well and the uid
    // is the only difference.
    Api other_user(::geteuid() + 1);
    other_user.security->allow_pid(4242);
    const std::string tok = a.token(4242);
    auto other_secret = tok;
    other_secret.back() = other_secret.back() == 'A' ? 'B' : 'A';
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Signed 400 s ago, it expired 100 s ago, which is 40 s beyond the 60 s grace period.
    const std::string expired = security::claims::sign_session_token(claims(4242, now - 400), kSecret).value();
    // Routes and the websocket upgrade read credentials differently, and the proof has to follow
    // the target. With a Bearer header a route stops, while /ws goes on to the query. Of two auth
    // parameters a route takes the first and /ws the last, so the same query proves a client on
    // one and not on the other.
    struct Case {
        const char* what;
        std::string target;
        std::optional<std::string> header;
        bool proven;
        bool local_user = true;
    } cases[] = {
        {"header", "/status", "Session " + tok, true},
        {"query", "/ws?auth=Session%20" + tok, std::nullopt, true},
        {"no credential", "/status", std::nullopt, false},
        {"other scheme", "/status", "Bearer " + tok, false},
        {"other scheme, then the upgrade's query", "/ws?auth=Session%20" + tok, "Bearer x", true},
        {"other scheme, then a route's query", "/status?auth=Session%20" + tok, "Bearer x", false},
        {"a route reads the first auth", "/status?auth=Session%20" + tok + "&auth=x", std::nullopt, true},
        {"the upgrade reads the last auth", "/ws?auth=Session%20" + tok + "&auth=x", std::nullopt, false},
        {"changed signature", "/status", "Session " + other_secret, false},
        {"expired", "/status", "Session " + expired, false},
        {"pid not allowed", "/status", "Session " + a.token(4243), false},
        {"another user", "/status", "Session " + tok, false, false},
    };
    // The requests below are built by hand, but the user check looks up a real socket, so a live
    // connection owned by this process has to stand behind them.
    Pair p;
    ASSERT_TRUE(connect_pair("127.0.0.1", p));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The proof is a function of the request that yields the time until which it holds, or
        // nothing.
        const auto proves = api::session_proof(k.local_user ? a.state : other_user.state);
        tdlib::http::Request req;
        req.method = "GET";
        req.target = k.target;
        req.peer = p.client_address;
        req.local = p.server_address;
        if (k.header) req.headers.add("Authorization", *k.header);
        const auto until = proves(req);
        ASSERT_EQ(until.has_value(), k.proven);
        // A refused request has no time to check.
        if (!until) continue;
        // The token was signed this second and lives 300 s.
        const auto left = *until - std::chrono::steady_clock::now();
        // The token is accepted for 300 + 60 = 360 s after iat. The lower bound leaves 5 s for the
        // cut to whole seconds and the running of the test; the upper allows one second of
        // rounding.
        EXPECT_GT(left, std::chrono::seconds(355));
        EXPECT_LE(left, std::chrono::seconds(361));
    }
}

TEST(PeerUser, OnlyTheLocalUsersProcessesGetIn) {
    auto& logs = td_test::log_capture();
    {
        Api own;
        Client c(own.served.port);
        auto me = c.local_endpoint();
        // The same lookup as on the bare socket pair, now against a connection that the HTTP
        // server accepted.
        auto uid = security::socket_owner_uid({me.address, me.port}, {"127.0.0.1", own.served.port});
        EXPECT_EQ(uid, std::optional<std::uint32_t>(::geteuid()));
    }
    Api a(::geteuid() + 1);
    // With the pid allowed and the token valid, the 403 below can come only from the user check,
    // although its body speaks of the pid.
    a.security->allow_pid(4242);
    Client c(a.served.port);
    (void)logs.take();
    // The local token is correct, so the refusal rests on the user alone.
    auto connect = c.send("POST", "/auth/connect", connect_form("31337", "local-token"),
                          {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(connect.result_int(), 401u);
    EXPECT_EQ(connect.body(), R"({"error":"unauthorized"})");
    EXPECT_FALSE(a.security->is_pid_allowed(31337));
    // Another user's refused connect is not counted, so it cannot spend the failure budget that
    // local clients share on this address.
    EXPECT_FALSE(a.security->rate_limiter()->has_key("127.0.0.1"));
    Client c2(a.served.port);  // the refused connect left its body unread: that connection is closed
    auto api = c2.send("GET", "/status", "", {{"Authorization", "Session " + a.token(4242)}});
    EXPECT_EQ(api.result_int(), 403u);
    EXPECT_EQ(api.body(), R"({"error":"pid_not_allowed"})");
    int warnings = 0;
    for (auto& e : logs.take())
        if (e.message == "local API request from another user refused") {
            ++warnings;
            EXPECT_EQ(e.field("peer_uid"), std::to_string(::geteuid()));
        }
    // One source: its second refusal within the minute is counted, not written.
    EXPECT_EQ(warnings, 1);
    // The health route answers another user too, without a session.
    EXPECT_EQ(c2.send("GET", "/health").result_int(), 200u);
}

// Anyone who reaches the port can have requests refused as fast as they can send them: the log
// keeps one warning per burst of each kind and source, saying how many it passed over. A second
// of refusals from 8 workers, with the interval a sixtieth of a real one's, stands for the
// minutes that would fill the disk.
TEST(SessionAuth, RefusedRequestsFloodNeitherTheLogNorTheDisk) {
    constexpr auto kInterval = std::chrono::milliseconds(100);
    auto& logs = td_test::log_capture();
    // Two servers, because a user mismatch is refused before the token matters: this one gives the
    // refusals for bad tokens, the next those for a foreign user.
    Api own(::geteuid(), tdlib::async::system_monotonic_clock(), kInterval);
    Api foreign(::geteuid() + 1, tdlib::async::system_monotonic_clock(), kInterval);
    (void)logs.take();
    // The handshake headers are complete, so the upgrade is turned down for its token and not for
    // its form.
    const td_test::http::Headers upgrade = {{"Connection", "Upgrade"},           {"Upgrade", "websocket"},
                                            {"Sec-WebSocket-Version", "13"},     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                            {"Authorization", "Session nonsense"}};
    // Written by eight threads at once, hence atomic.
    std::atomic<std::uint64_t> refused{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                // A new connection for each request, since a refused one may be closed by the
                // server.
                Client bad_token(own.served.port);
                if (bad_token.send("GET", "/status", "", {{"Authorization", "Session nonsense"}}).result_int() == 401u) ++refused;
                Client bad_upgrade(own.served.port);
                if (bad_upgrade.send("GET", "/ws", "", upgrade).result_int() == 401u) ++refused;
                Client other_user(foreign.served.port);
                if (other_user.send("POST", "/auth/connect", connect_form("1", "local-token")).result_int() == 401u) ++refused;
            }
        });
    }
    // All workers must be done before the total and the log are read, or late refusals would be
    // missing from one of them.
    for (auto& t : workers) t.join();
    // Makes sure there was a flood at all; with only a few refusals the limit on lines below would
    // prove nothing.
    ASSERT_GT(refused.load(), 300u);
    std::size_t bytes = 0, lines = 0;
    std::uint64_t passed_over = 0;
    for (const auto& e : logs.take()) {
        if (e.level != tdlib::log::Level::Warn) continue;
        ++lines;
        // The 100 here and the 6 per field estimate what the written line adds around the text, so
        // the sum approximates bytes on disk.
        bytes += e.target.size() + e.message.size() + 100;  // and the timestamp, level and keys
        for (const auto& [n, v] : e.fields) bytes += n.size() + v.size() + 6;
        // A line that passed over nothing may lack the field, and stoull would throw on the empty
        // text.
        if (!e.field("suppressed").empty()) passed_over += std::stoull(e.field("suppressed"));
    }
    // Three kinds from one address each, a line per interval at most: some 30 lines, where every
    // refusal would have written one.
    EXPECT_LT(lines, 3 * 15u) << "of " << refused.load() << " refusals";
    EXPECT_LT(bytes, 100'000u);
    // Refusals held back after the last written line appear in no count, so the sum falls short of
    // the total and half of it is asked for.
    EXPECT_GT(passed_over, refused.load() / 2) << "the lines say how many they passed over";
}

}  // namespace

}  // namespace tests_auth_test

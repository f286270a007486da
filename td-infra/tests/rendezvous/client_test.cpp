// The rendezvous client against an HTTPS stand-in of the service on loopback.

#include "td_infra/rendezvous/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td_test/log_capture.hpp"
#include "td_test/rendezvous_program.hpp"
#include "td_test/rendezvous_stand_in.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"

namespace rendezvous_client_test {

namespace {

using td_infra::network::HttpsClient;
using td_infra::network::HttpsClientConfig;
using td_infra::rendezvous::CreatePairingRequest;
using td_infra::rendezvous::RendezvousClient;
using td_infra::rendezvous::RendezvousError;
using td_test::StandInReply;
using K = RendezvousError::Kind;

struct ClientFixture : ::testing::Test {
    td_test::TempDir dir;
    td_test::RendezvousStandIn service{dir.path()};

    std::shared_ptr<RendezvousClient> client_for(const std::string& base_url,
                                                 std::optional<std::filesystem::path> ca = std::nullopt) {
        HttpsClientConfig config;
        config.ca_file = ca ? *ca : service.ca_file();
        return std::make_shared<RendezvousClient>(base_url, std::make_shared<HttpsClient>(config));
    }
    std::shared_ptr<RendezvousClient> client() { return client_for(service.base_url()); }
};

// The quotes in the device name and the ticket, itself a JSON text, make the writer escape both.
// The time to live is left unset, and tests that need one set it on their copy.
CreatePairingRequest sample_request() {
    return {"dev-1", "Desk \"A\"", "ab12", R"({"id":"ab12","addrs":[]})", std::nullopt};
}

TEST(RendezvousBodies, CreateRequestIsCompactInKeyOrderAndNeverCarriesAnEmptyTtl) {
    // The whole text is compared, so key order and spacing count. The ticket goes out as a JSON
    // string with its inner quotes escaped, not as a nested object.
    EXPECT_EQ(td_infra::rendezvous::write_create_pairing_request(sample_request()),
              R"({"sponsorDeviceId":"dev-1","sponsorDeviceName":"Desk \"A\"","sponsorEndpointId":"ab12",)"
              R"("sponsorTicket":"{\"id\":\"ab12\",\"addrs\":[]}"})");
    auto with_ttl = sample_request();
    with_ttl.ttl_secs = 60;
    // Once set, the time to live comes as the last key; ends_with includes the closing brace to
    // show that nothing follows it.
    EXPECT_TRUE(td_infra::rendezvous::write_create_pairing_request(with_ttl).ends_with(R"(,"ttlSecs":60})"));
}

TEST(RendezvousBodies, ResponseReaders) {
    struct Case {
        std::string body;
        std::optional<std::pair<std::string, std::int64_t>> want;  // none: refused
    };
    // The accepted bodies show what the reader tolerates: keys in either order, unknown keys even
    // when repeated, outer whitespace, a negative time, and an array that gives the fields by
    // position. A repeated known key, a missing field, a fractional time or anything but
    // whitespace after the value is refused.
    const std::vector<Case> cases = {
        {R"({"code":"K7","expiresAtMs":1700000000000})", std::pair<std::string, std::int64_t>{"K7", 1700000000000}},
        {R"( {"expiresAtMs":-5,"extra":[1,{"x":2}],"code":"K7","extra":0} )", std::pair<std::string, std::int64_t>{"K7", -5}},
        {R"(["K7",12])", std::pair<std::string, std::int64_t>{"K7", 12}},
        {R"({"code":"K7","code":"K8","expiresAtMs":1})", std::nullopt},
        {R"({"code":"K7","expiresAtMs":1} x)", std::nullopt},
        {R"({"code":"K7","expiresAtMs":1}{})", std::nullopt},
        {R"({"code":"K7"})", std::nullopt},
        {R"(["K7"])", std::nullopt},
        {R"({"code":"K7","expiresAtMs":1.5})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = td_infra::rendezvous::read_create_pairing_response(c.body);
        // Comparing presence first means that c.want can be read below whenever r holds a value.
        ASSERT_EQ(r.has_value(), c.want.has_value()) << c.body;
        if (r) {
            EXPECT_EQ(r->code, c.want->first) << c.body;
            EXPECT_EQ(r->expires_at_ms, c.want->second) << c.body;
        }
    }
    EXPECT_EQ(td_infra::rendezvous::read_resolve_pairing_response(R"(["t"])")->sponsor_ticket, "t");
    // The field is sponsorTicket; a body with only the similar key "ticket" lacks it and is
    // refused.
    EXPECT_FALSE(td_infra::rendezvous::read_resolve_pairing_response(R"({"ticket":"t"})"));
}

TEST(RendezvousBodies, ErrorSlug) {
    // A slug is found only at error.code, or at the same place in nested arrays, so [["x"]] gives
    // "x". A null, a number, a repeated key or a body that is not JSON falls back to "unknown"
    // instead of failing, which leaves the caller with a slug to report in each case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"error":{"code":"invalid_ticket"}})", "invalid_ticket"},
        {R"({"error":{"code":"x","message":"m"},"trace":1})", "x"},
        {R"([["x"]])", "x"},
        {R"({"error":null})", "unknown"},
        {R"({})", "unknown"},
        {R"({"error":{}})", "unknown"},
        {R"({"error":{"code":7}})", "unknown"},
        {R"({"error":{"code":"a"},"error":{"code":"b"}})", "unknown"},
        {"<html>bad gateway</html>", "unknown"},
        {"", "unknown"},
    };
    for (const auto& [body, slug] : cases) EXPECT_EQ(td_infra::rendezvous::error_slug(body), slug) << body;
}

TEST(RendezvousBodies, DisplayTexts) {
    // The fields are given in the order kind, detail, status, slug; the empty braces leave the
    // detail blank.
    EXPECT_EQ((RendezvousError{K::UnexpectedStatus, {}, 418, "unknown"}).to_string(),
              "rendezvous unexpected status 418 (slug=unknown)");
    // Only the status is shown for this kind, so the slug can be left out here.
    EXPECT_EQ((RendezvousError{K::ServiceUnavailable, {}, 503}).to_string(), "rendezvous service unavailable (503)");
    EXPECT_EQ((RendezvousError{K::Gone}).to_string(), "rendezvous entry gone (expired)");
}

// The service's refusals read as what happened and when to try again, never as a bare status.
TEST(RendezvousBodies, RefusalTexts) {
    // The text depends on status and slug together. A 429 with the slug "unknown" still has a
    // general text, while a 503 needs "busy" or "full" to count as a refusal, and "busy" under a
    // 400 means nothing special.
    struct Case {
        std::uint16_t status;
        std::string slug;
        std::string text;  // empty: not a refusal
    } cases[] = {
        {429, "too_many_failed_lookups",
         "the rendezvous service refuses lookups from this address after too many unknown codes; try again in a minute"},
        {429, "too_many_open_invitations",
         "this address holds as many open invitations as the rendezvous service allows; try again once one is used "
         "or has expired (within 10 minutes)"},
        {429, "unknown", "the rendezvous service refuses requests from this address for now; try again in a minute"},
        {503, "busy",
         "the rendezvous service refuses lookups from addresses that failed while too many unknown codes are tried; "
         "try again in a minute"},
        {503, "full", "the rendezvous service holds as many open invitations as it can; try again in a few minutes"},
        {503, "unknown", ""},
        {400, "busy", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(td_infra::rendezvous::refusal_text(c.status, c.slug), c.text) << c.status << " " << c.slug;
        if (!c.text.empty()) {
            // An error of kind Refused must read exactly as refusal_text does, with no prefix;
            // rows with an empty text are skipped because they are not refusals.
            EXPECT_EQ((RendezvousError{K::Refused, {}, c.status, c.slug}).to_string(), c.text);
        }
    }
}

TEST_F(ClientFixture, ConsumeStatusTable) {
    // Maps one scripted answer to the outcome of a consume call. The expected error is compared as
    // a whole, so a row that names only a kind also expects status and slug to keep their
    // defaults.
    struct Case {
        int status;
        std::string body;
        std::optional<RendezvousError> want;  // none: success
    };
    const std::string envelope = R"({"error":{"code":"x"}})";
    // On 200, 201 and 204 the body is ignored, even when it is not JSON. A 503 becomes Refused for
    // the slugs "busy" and "full" and ServiceUnavailable for "x". The last two rows mark the upper
    // edge of the range: 599 is still ServiceUnavailable, and 600 is an unexpected status that
    // carries its slug.
    const std::vector<Case> cases = {
        {200, "", std::nullopt},
        {201, "not even json", std::nullopt},
        {204, "", std::nullopt},
        {404, envelope, RendezvousError{K::NotFound}},
        {409, envelope, RendezvousError{K::Conflict}},
        {410, envelope, RendezvousError{K::Gone}},
        {400, envelope, RendezvousError{K::UnexpectedStatus, {}, 400, "x"}},
        {400, R"({"error":null})", RendezvousError{K::UnexpectedStatus, {}, 400, "unknown"}},
        {400, "{}", RendezvousError{K::UnexpectedStatus, {}, 400, "unknown"}},
        {400, R"({"error":{}})", RendezvousError{K::UnexpectedStatus, {}, 400, "unknown"}},
        {400, "oops", RendezvousError{K::UnexpectedStatus, {}, 400, "unknown"}},
        {418, "", RendezvousError{K::UnexpectedStatus, {}, 418, "unknown"}},
        {503, envelope, RendezvousError{K::ServiceUnavailable, {}, 503}},
        {503, R"({"error":{"code":"busy"}})", RendezvousError{K::Refused, {}, 503, "busy"}},
        {503, R"({"error":{"code":"full"}})", RendezvousError{K::Refused, {}, 503, "full"}},
        {429, R"({"error":{"code":"too_many_failed_lookups"}})", RendezvousError{K::Refused, {}, 429, "too_many_failed_lookups"}},
        {429, "", RendezvousError{K::Refused, {}, 429, "unknown"}},
        {599, "", RendezvousError{K::ServiceUnavailable, {}, 599}},
        {600, envelope, RendezvousError{K::UnexpectedStatus, {}, 600, "x"}},
    };
    auto c = client();
    for (const auto& tc : cases) {
        // The reply is set anew before each call, because a scripted reply stays in force for its
        // path until another replaces it.
        service.script("/v1/pairings/consume", StandInReply{tc.status, tc.body});
        auto r = td_test::run(c->consume_pairing("K7"));
        if (!tc.want) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read on a successful result.
            EXPECT_TRUE(r.has_value()) << tc.status << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << tc.status;
            EXPECT_EQ(r.error(), *tc.want) << tc.status << ": " << r.error().to_string();
        }
    }
}

TEST_F(ClientFixture, StatusesAreLoggedByKind) {
    TD_LOG_CAPTURE_OR_SKIP(capture);
    auto c = client();
    // Clears out what was logged while the client was set up, so the searches below see only the
    // two calls.
    capture->take();
    // An empty body gives no "busy" or "full" slug, so this 503 is logged as a plain server error
    // and not as a refusal.
    service.script("/v1/pairings/resolve", StandInReply{503, ""});
    ASSERT_FALSE(td_test::run(c->resolve_pairing("K7")));
    service.script("/v1/pairings/resolve", StandInReply{400, R"({"error":{"code":"expired_code"}})"});
    ASSERT_FALSE(td_test::run(c->resolve_pairing("K7")));
    auto five = capture->find("rendezvous 5xx");
    ASSERT_TRUE(five);
    EXPECT_EQ(five->field("status"), "503");
    // The slug is logged here because a 400 alone does not tell why the service said no; the 5xx
    // record above is checked for its status only.
    auto unexpected = capture->find("rendezvous unexpected status");
    ASSERT_TRUE(unexpected);
    EXPECT_EQ(unexpected->field("status"), "400");
    EXPECT_EQ(unexpected->field("slug"), "expired_code");
}

TEST_F(ClientFixture, CreateSendsExactBodyAndReadsTheAnswer) {
    // The extra "note" must not stop the answer from being read, so the service can add fields
    // without breaking this client.
    service.script("/v1/pairings", StandInReply{201, R"({"code":"K7","expiresAtMs":1700000000000,"note":"x"})"});
    // The client is a temporary that lives until the end of this statement, and so for as long as
    // the call runs.
    auto r = td_test::run(client()->create_pairing(sample_request()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->code, "K7");
    EXPECT_EQ(r->expires_at_ms, 1700000000000);

    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/pairings");
    // Header names are looked up in lower case.
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    // The value is pinned with its version number, so a change of the client's version has to be
    // made here as well.
    EXPECT_EQ(seen[0].headers["user-agent"], "tandrel-cli/0.6.0");
    // Comparing with the writer's output is enough, since its exact text is pinned in
    // RendezvousBodies; this shows that nothing alters it on the way out.
    EXPECT_EQ(seen[0].body, td_infra::rendezvous::write_create_pairing_request(sample_request()));
    EXPECT_EQ(seen[0].body.find("ttlSecs"), std::string::npos);
}

TEST_F(ClientFixture, SuccessBodiesThatDoNotDecodeAreParseErrors) {
    // The prefix names the operation, which is how a log or a user can tell which answer was
    // unreadable. What follows it is the parser's own wording and is not pinned.
    struct Case {
        std::string path;
        std::string body;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"/v1/pairings", "", "rendezvous response parse: create_pairing: "},
        {"/v1/pairings", R"({"code":"K7"})", "rendezvous response parse: create_pairing: "},
        {"/v1/pairings", R"({"code":"K7","code":"K8","expiresAtMs":1})", "rendezvous response parse: create_pairing: "},
        {"/v1/pairings/resolve", R"({"sponsorTicket":"t"} trailing)", "rendezvous response parse: resolve_pairing: "},
        {"/v1/pairings/resolve", "{}", "rendezvous response parse: resolve_pairing: "},
    };
    auto c = client();
    for (const auto& tc : cases) {
        service.script(tc.path, StandInReply{200, tc.body});
        // The path picks the call to make. The error is taken by value because the result it
        // belongs to is a temporary that is gone after this statement.
        auto err = tc.path == "/v1/pairings" ? td_test::run(c->create_pairing(sample_request())).error()
                                             : td_test::run(c->resolve_pairing("K7")).error();
        EXPECT_EQ(err.kind, K::ResponseParse) << tc.body;
        EXPECT_TRUE(err.to_string().starts_with(tc.prefix)) << err.to_string();
    }
    // The array form is also accepted over HTTP, and the escaped quotes inside the string must
    // come back as plain ones, leaving the ticket as the JSON text the sponsor sent.
    service.script("/v1/pairings/resolve", StandInReply{200, R"(["{\"id\":\"ab\",\"addrs\":[]}"])"});
    auto resolved = td_test::run(c->resolve_pairing("K7"));
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(resolved->sponsor_ticket, R"({"id":"ab","addrs":[]})");
    EXPECT_EQ(service.requests().back().body, R"({"code":"K7"})");
}

TEST_F(ClientFixture, TrailingSlashesOfTheBaseUrlAreDropped) {
    // Scripted once for all three rounds below.
    service.script("/v1/pairings/consume", StandInReply{204, ""});
    for (const std::string suffix : {"", "/", "///"}) {
        auto c = client_for(service.base_url() + suffix);
        // url_for shows what the client composes, and the recorded target further down shows what
        // was really requested; a leftover slash would turn up in both.
        EXPECT_EQ(c->url_for("/v1/pairings/consume"), service.base_url() + "/v1/pairings/consume");
        ASSERT_TRUE(td_test::run(c->consume_pairing("K7"))) << suffix;
        EXPECT_EQ(service.requests().back().target, "/v1/pairings/consume") << suffix;
    }
    // Only trailing slashes go: a path in the base URL stays.
    EXPECT_EQ(client_for("https://127.0.0.1:1/rv//")->url_for("/v1/pairings"), "https://127.0.0.1:1/rv/v1/pairings");
}

// A service that is down and one whose certificate this device does not trust fail each call
// with words that say which, and a warning with them at the default level (the joiner's lookup
// included); nothing reaches an untrusted service.
TEST_F(ClientFixture, TransportFailuresSayWhetherTheServiceIsDownOrUntrusted) {
    TD_LOG_CAPTURE_OR_SKIP(capture);
    // A port nothing listens on: the stand-in's own, once it is gone.
    std::string dead_url;
    {
        td_test::TempDir other;
        td_test::RendezvousStandIn gone(other.path());
        dead_url = gone.base_url();
    }
    td_test::write_unrelated_ca(dir / "other.pem");
    // The words looked for differ between the two causes, so a client that reported both alike
    // would fail one of the rows.
    struct Case {
        std::string what;
        std::shared_ptr<RendezvousClient> client;
        std::string url, words;
    } cases[] = {
        {"down", client_for(dead_url), dead_url, "cannot reach the rendezvous service at "},
        {"untrusted", client_for(service.base_url(), dir / "other.pem"), service.base_url(), " is not trusted "},
    };
    using Call = std::function<std::expected<void, RendezvousError>(RendezvousClient&)>;
    // The three calls return different types, so the lambdas drop the value and keep only the
    // error; one loop can then check them all. The name also forms the log message, as in
    // "rendezvous create transport failed".
    const std::vector<std::tuple<std::string, std::string, Call>> calls = {
        {"create", "/v1/pairings",
         [](RendezvousClient& c) -> std::expected<void, RendezvousError> {
             auto r = td_test::run(c.create_pairing(sample_request()));
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {"resolve", "/v1/pairings/resolve",
         [](RendezvousClient& c) -> std::expected<void, RendezvousError> {
             auto r = td_test::run(c.resolve_pairing("K7"));
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {"consume", "/v1/pairings/consume", [](RendezvousClient& c) { return td_test::run(c.consume_pairing("K7")); }},
    };
    for (const auto& k : cases) {
        for (const auto& [name, path, call] : calls) {
            SCOPED_TRACE(k.what + " " + name);
            // Empties the capture before each of the six combinations, so that the record found
            // below belongs to this call and not to an earlier one.
            capture->take();
            auto r = call(*k.client);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, K::TransportFailed);
            EXPECT_NE(r.error().detail.find(k.words), std::string::npos) << r.error().detail;
            // The full URL with its path must be in the detail, so that the message shows which
            // address was tried.
            EXPECT_NE(r.error().detail.find(k.url + path), std::string::npos) << r.error().detail;
            EXPECT_EQ(r.error().to_string(), "rendezvous transport failed: " + r.error().detail);
            auto logged = capture->find("rendezvous " + name + " transport failed");
            ASSERT_TRUE(logged);
            EXPECT_EQ(logged->level, tdlib::log::Level::Warn);
            EXPECT_EQ(logged->field("error"), r.error().detail);
            // The chain starts with the same detail and goes on with at least one underlying cause
            // after the arrow.
            EXPECT_TRUE(logged->field("chain").starts_with(r.error().detail + " -> ")) << logged->field("chain");
        }
    }
    EXPECT_TRUE(service.requests().empty());
}

// Slow: waits out the client's real 10-second budget.
TEST_F(ClientFixture, StalledServiceFailsAfterTheRequestBudget) {
    service.script("/v1/pairings/resolve", StandInReply{.stall = true});
    auto r = td_test::run(client()->resolve_pairing("K7"));
    ASSERT_FALSE(r);
    // A timeout shares its kind with the other transport failures; only the text tells it apart.
    EXPECT_EQ(r.error().kind, K::TransportFailed);
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();
}

}  // namespace

namespace {

// The client against the rendezvous program itself, trusting the CA it generated: each answer
// reads as the client expects, over the whole life of a code.
TEST(RendezvousClientAgainstTheProgram, ACodeIsCreatedResolvedConsumedThenGoneAndAnUnknownOneIsNotFound) {
    td_test::RendezvousProgram program;
    // An empty path means that the program did not report a CA file; its output so far is printed
    // to show why.
    ASSERT_FALSE(program.ca_file().empty()) << program.process().out_so_far();
    HttpsClientConfig config;
    config.ca_file = program.ca_file();
    const auto client = std::make_shared<RendezvousClient>(program.url(), std::make_shared<HttpsClient>(config));

    // Taken before the request, so the service's own time of issue cannot be earlier on the same
    // clock.
    const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    auto created = td_test::run(client->create_pairing(sample_request()));
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(created->code.size(), 8u);
    // A code lasts 10 minutes, which is 600,000 ms. The upper bound adds 60 seconds for a slow
    // run; the lower one needs no slack because before_ms was read first.
    EXPECT_GE(created->expires_at_ms, before_ms + 600'000);
    EXPECT_LE(created->expires_at_ms, before_ms + 660'000);

    auto resolved = td_test::run(client->resolve_pairing(created->code));
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(resolved->sponsor_ticket, sample_request().sponsor_ticket);
    // Consuming works after a resolve, so looking a code up does not use it up.
    EXPECT_TRUE(td_test::run(client->consume_pairing(created->code)));

    auto again = td_test::run(client->resolve_pairing(created->code));
    ASSERT_FALSE(again);
    // A used code is still remembered: it is reported as gone, for a lookup and for a second
    // consume alike, and not as unknown.
    EXPECT_EQ(again.error().kind, K::Gone);
    auto twice = td_test::run(client->consume_pairing(created->code));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, K::Gone);
    // Eight characters, as long as an issued code, so the length alone does not set it apart.
    auto unknown = td_test::run(client->resolve_pairing("NOSUCH22"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, K::NotFound);
}

// A daemon's client, given the CA file of a service that keeps its state directory, is served
// across a restart of the service without being restarted or reconfigured itself.
TEST(RendezvousClientAgainstTheProgram, AClientTrustingTheStateDirectorysCaIsServedAcrossARestart) {
    // Declared before the program so that the state directory is still there when the program is
    // destroyed.
    td_test::TempDir tmp;
    const auto dir = tmp.path() / "state";
    auto program = std::make_unique<td_test::RendezvousProgram>(std::vector<std::string>{"--state-dir", dir.string()});
    // The CA file must lie inside the state directory; that is what lets the second run present a
    // certificate this client already trusts.
    ASSERT_EQ(program->ca_file(), dir / "ca.pem") << program->process().out_so_far();
    HttpsClientConfig config;
    config.ca_file = program->ca_file();
    // Built once and used on both sides of the restart. Making a new client later would defeat the
    // test.
    const auto client = std::make_shared<RendezvousClient>(program->url(), std::make_shared<HttpsClient>(config));
    auto before = td_test::run(client->create_pairing(sample_request()));
    ASSERT_TRUE(before) << before.error().to_string();

    const auto port = program->port();
    // The first program has to be stopped before the next one is built: make_unique runs before
    // the assignment destroys the old object, so the port would otherwise still be taken.
    EXPECT_EQ(program->stop().exit_code, 0);
    program = std::make_unique<td_test::RendezvousProgram>(
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port), "--state-dir", dir.string()});
    // The client keeps its base URL, so the calls below reach the new program only if it listens
    // at the same address.
    ASSERT_EQ(program->url(), client->base_url());

    auto created = td_test::run(client->create_pairing(sample_request()));
    ASSERT_TRUE(created) << created.error().to_string();
    auto resolved = td_test::run(client->resolve_pairing(created->code));
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(resolved->sponsor_ticket, sample_request().sponsor_ticket);
    EXPECT_TRUE(td_test::run(client->consume_pairing(created->code)));
    // Invitations live in memory: the one issued before the restart is unknown now.
    auto old = td_test::run(client->resolve_pairing(before->code));
    ASSERT_FALSE(old);
    // Not Gone, as for a used code: the restarted service has no record that this one was ever
    // issued.
    EXPECT_EQ(old.error().kind, K::NotFound);
}

}  // namespace

}  // namespace rendezvous_client_test

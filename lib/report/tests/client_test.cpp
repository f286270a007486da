#include "tdlib/report/client.hpp"

#include <gtest/gtest.h>

#include "td_test/envelope.hpp"
#include "td_test/http_receiver.hpp"

using namespace tdlib::report;
using namespace std::chrono_literals;

TEST(Dsn, ParsesTheUsualFormsAndRefusesGarbage) {
    auto d = Dsn::parse("https://abc:def@example.test:9000/prefix/42");
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->public_key, "abc");
    EXPECT_EQ(d->host, "example.test:9000");
    EXPECT_EQ(d->envelope_url(), "https://example.test:9000/prefix/api/42/envelope/");
    auto plain = Dsn::parse("http://k@127.0.0.1:1/7");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->envelope_url(), "http://127.0.0.1:1/api/7/envelope/");
    for (const char* bad : {"", "nonsense", "ftp://k@h/1", "https://h/1", "https://k@/1", "https://k@h", "https://k@h/x"}) {
        EXPECT_FALSE(Dsn::parse(bad).has_value()) << bad;
    }
}

TEST(ReportClient, ErrorEventCarriesTheBreadcrumbsAndFixedRelease) {
    td_test::HttpReceiver rx(200);
    ClientOptions o;
    o.dsn = *Dsn::parse("http://pubkey@127.0.0.1:" + std::to_string(rx.port()) + "/5");
    o.release = "td-bootstrap@0.6.0";
    Client c(o);
    for (int i = 0; i < 3; ++i) c.add_breadcrumb({now_seconds(), Level::Info, "td_core", "step " + std::to_string(i), {}});
    c.capture_event({Level::Error, "it broke", "td_infra::db", {}, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(c.flush(5s));
    auto reqs = rx.wait_for(1, 5s);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/5/envelope/");
    EXPECT_NE(reqs[0].headers["x-sentry-auth"].find("sentry_key=pubkey"), std::string::npos);
    auto env = td_test::envelope_lines(reqs[0].body);
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[1]["type"], "event");
    EXPECT_EQ(env[2]["level"], "error");
    EXPECT_EQ(env[2]["release"], "td-bootstrap@0.6.0");
    EXPECT_EQ(env[2]["environment"], "production");
    EXPECT_EQ(env[2]["message"]["formatted"], "it broke");
    ASSERT_EQ(env[2]["breadcrumbs"]["values"].size(), 3u);
    EXPECT_EQ(env[2]["breadcrumbs"]["values"][2]["message"], "step 2");
}

TEST(ReportClient, TransactionsAndTheBreadcrumbCap) {
    td_test::HttpReceiver rx(200);
    ClientOptions o;
    o.dsn = *Dsn::parse("http://k@127.0.0.1:" + std::to_string(rx.port()) + "/1");
    o.max_breadcrumbs = 2;
    Client c(o);
    Transaction t;
    t.trace_id = std::string(32, 'a');
    t.root = {std::string(16, 'b'), "", "clipboard.flow", "", 1.0, 2.0, {}};
    t.spans.push_back({std::string(16, 'c'), std::string(16, 'b'), "infra.sqlite.insert", "", 1.1, 1.2, {}});
    c.capture_transaction(t);
    for (int i = 0; i < 5; ++i) c.add_breadcrumb({now_seconds(), Level::Warning, "x", std::to_string(i), {}});
    c.capture_event({Level::Error, "e", "t", {}, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(c.flush(5s));
    auto reqs = rx.wait_for(2, 5s);
    ASSERT_EQ(reqs.size(), 2u);
    auto tx = td_test::envelope_lines(reqs[0].body);
    EXPECT_EQ(tx[1]["type"], "transaction");
    EXPECT_EQ(tx[2]["transaction"], "clipboard.flow");
    EXPECT_EQ(tx[2]["contexts"]["trace"]["trace_id"], std::string(32, 'a'));
    EXPECT_EQ(tx[2]["spans"][0]["parent_span_id"], std::string(16, 'b'));
    auto ev = td_test::envelope_lines(reqs[1].body);
    ASSERT_EQ(ev[2]["breadcrumbs"]["values"].size(), 2u);
    EXPECT_EQ(ev[2]["breadcrumbs"]["values"][0]["message"], "3");
}

TEST(ReportClient, WithoutDsnNothingRuns) {
    Client c(ClientOptions{});
    EXPECT_FALSE(c.enabled());
    c.add_breadcrumb({});
    EXPECT_EQ(c.capture_event({}).size(), 32u);
    EXPECT_TRUE(c.flush(10ms));
}

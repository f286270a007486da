#include "tdlib/report/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The receiver serves one connection at a time: an idle connection of ours keeps every report
// waiting unanswered, like a server that accepts and never answers, until we let go of it.
TEST(ReportClient, UnansweredServerKeepsTheQueueAtItsCapAndTheDropsAreReported) {
    td_test::HttpReceiver rx(200);
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(rx.port());
    ASSERT_EQ(::connect(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    ClientOptions o;
    o.dsn = *Dsn::parse("http://k@127.0.0.1:" + std::to_string(rx.port()) + "/1");
    o.max_queued_envelopes = 8;
    Client c(o);
    constexpr int kCaptures = 1000;
    std::size_t most_queued = 0;
    for (int i = 0; i < kCaptures; ++i) {
        c.capture_event({Level::Error, "copy " + std::to_string(i), "td_core", {}, std::nullopt, std::nullopt, std::nullopt});
        most_queued = std::max(most_queued, c.queued());
    }
    EXPECT_EQ(most_queued, 8u);
    EXPECT_GE(c.dropped(), std::uint64_t{kCaptures - 9});  // all but the queue and the one in flight

    ::close(blocker);
    ASSERT_TRUE(c.flush(20s));
    // Every capture is either delivered or counted in a client report.
    std::uint64_t delivered = 0, reported = 0;
    for (const auto& r : rx.requests()) {
        auto env = td_test::envelope_lines(r.body);
        for (std::size_t i = 1; i + 1 < env.size(); i += 2) {
            if (env[i]["type"] == "event") ++delivered;
            if (env[i]["type"] != "client_report") continue;
            for (const auto& d : env[i + 1]["discarded_events"]) {
                EXPECT_EQ(d["reason"], "queue_overflow");
                EXPECT_EQ(d["category"], "error");
                reported += d["quantity"].get<std::uint64_t>();
            }
        }
    }
    EXPECT_LE(delivered, 9u);
    EXPECT_EQ(reported, c.dropped());
    EXPECT_EQ(delivered + reported, std::uint64_t{kCaptures});
}

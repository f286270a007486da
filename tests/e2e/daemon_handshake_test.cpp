// The real daemon's start-up handshake with the shell (and the clipboard capture it holds back), and its
// upgrade check, through the local API.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "gui_daemon.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/net.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/xvfb.hpp"

namespace e2e_daemon_handshake_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::daemon_opts;

using Daemon = td_e2e::GuiDaemon;

// Gives the offset of the first occurrence, or npos if the line is absent. npos is larger than any
// real offset, so an order check with EXPECT_LT passes for a missing right-hand line unless its
// presence is established first.
std::size_t at(const std::string& log, const std::string& line) { return log.find(line); }

}  // namespace

TEST(DaemonHandshake, ReadyRetryAndStatus) {
    // Each body gets a new daemon, because the state and the gate opened in one pass would spoil
    // the Idle and first-opening checks of the next.
    for (const std::string body : {"", R"({"any":"body"})"}) {
        SCOPED_TRACE(body.empty() ? "without a body" : "with a JSON body");
        Daemon d;
        d.start();
        auto status = d.call("GET", "/lifecycle/status");
        EXPECT_EQ(status.result_int(), 200u);
        EXPECT_EQ(status["Content-Type"], "application/json");
        EXPECT_EQ(status.body(), R"({"state":"Idle"})");

        auto ready = d.call("POST", "/lifecycle/ready", body);
        EXPECT_EQ(ready.result_int(), 204u);
        EXPECT_TRUE(ready.body().empty());
        // The 204 alone doesn't show that the gate opened or the deferred services started, so
        // both are awaited in the daemon's output.
        ASSERT_TRUE(d.child.wait_for_out("Clipboard capture gate opened by GUI lifecycle/ready signal", 10s)) << d.child.out_so_far();
        ASSERT_TRUE(d.child.wait_for_out("ready signal received — starting deferred services", 10s)) << d.child.out_so_far();
        // A duplicate ready call gets the same 204; only the log tells it from the first.
        EXPECT_EQ(d.call("POST", "/lifecycle/ready", body).result_int(), 204u);
        ASSERT_TRUE(d.child.wait_for_out("Clipboard capture gate already open (duplicate lifecycle/ready call)", 10s));
        // Ready opens the gate but leaves the reported state at Idle; it is the retry below that
        // moves it to Ready.
        EXPECT_EQ(d.call("GET", "/lifecycle/status").body(), R"({"state":"Idle"})");

        EXPECT_EQ(d.call("POST", "/lifecycle/retry", body).result_int(), 204u);
        ASSERT_TRUE(d.child.wait_for_out("Lifecycle retry completed successfully", 10s));
        EXPECT_EQ(d.call("GET", "/lifecycle/status").body(), R"({"state":"Ready"})");
        EXPECT_EQ(d.call("POST", "/lifecycle/retry", body).result_int(), 204u);
        ASSERT_TRUE(d.child.wait_for_out("lifecycle facade: already ready; skip retry", 10s));
        // Taken after both retries have logged their outcome, so a gate line from the first retry
        // would already be in it.
        const auto log = d.child.out_so_far();
        EXPECT_NE(at(log, "lifecycle facade: retry completed"), std::string::npos);
        EXPECT_EQ(at(log, "Clipboard capture gate opened by lifecycle retry"), std::string::npos) << "the gate was open";
    }
}

// No ready call is made here, so the retry alone must open the gate and start the deferred
// services.
TEST(DaemonHandshake, FirstRetryOpensAClosedGateAndStartsTheWorkers) {
    Daemon d;
    d.start();
    EXPECT_EQ(d.call("POST", "/lifecycle/retry").result_int(), 204u);
    ASSERT_TRUE(d.child.wait_for_out("ready signal received — starting deferred services", 10s)) << d.child.out_so_far();
    ASSERT_TRUE(d.child.wait_for_out("Lifecycle retry completed successfully", 10s));
    const auto log = d.child.out_so_far();
    const auto facade = at(log, "lifecycle facade: retry completed");
    const auto gate = at(log, "Clipboard capture gate opened by lifecycle retry");
    // Needs no npos check of its own, since the wait above has already seen this line.
    const auto done = at(log, "Lifecycle retry completed successfully");
    ASSERT_NE(facade, std::string::npos);
    ASSERT_NE(gate, std::string::npos);
    EXPECT_LT(facade, gate);
    EXPECT_LT(gate, done);
}

TEST(DaemonHandshake, UpgradeStatusAndAcknowledgement) {
    Daemon d;
    d.start();
    // Replaces the changing timestamp so whole bodies can be compared: a body ending in "ts":1234}
    // ends in "ts":TS} afterwards. The pattern includes the closing brace, so it matches only when
    // ts is the last member.
    const auto mask = [](const std::string& b) { return std::regex_replace(b, std::regex(R"("ts":\d+\})"), R"("ts":TS})"); };
    // A fresh profile: the run loop sealed the cursor at start.
    EXPECT_EQ(mask(d.call("GET", "/upgrade/status").body()), R"({"data":{"kind":"no_change","current":"0.6.0"},"ts":TS})");
    const auto cursor = d.home / "data" / td_test::app_dir_name(d.home) / "upgrade-cursor.json";
    // Rewritten while the daemon runs, so the next status call must pick up the older version
    // without a restart.
    td_test::write_file(cursor, R"({"schema_version":1,"last_seen_version":"0.5.2"})");
    EXPECT_EQ(mask(d.call("GET", "/upgrade/status").body()),
              R"({"data":{"kind":"upgraded","from":"0.5.2","to":"0.6.0"},"ts":TS})");
    // The second acknowledgement has nothing left to change and must still give the same answer.
    for (int i = 0; i < 2; ++i) {
        auto ack = d.call("POST", "/upgrade/ack");
        EXPECT_EQ(ack.result_int(), 200u);
        EXPECT_EQ(mask(ack.body()), R"({"data":{"acknowledged":"0.6.0"},"ts":TS})");
    }
    EXPECT_EQ(mask(d.call("GET", "/upgrade/status").body()), R"({"data":{"kind":"no_change","current":"0.6.0"},"ts":TS})");
}

TEST(DaemonHandshake, CopiesAreCapturedOnlyOnceTheShellIsReady) {
    TD_SKIP_WITHOUT_XVFB();
    if (!td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) GTEST_SKIP() << "xclip or sqlite3 missing";
    td_test::Xvfb x;
    Daemon d(x.display());
    ASSERT_TRUE(d.space_made);
    d.start();
    // A fatal assertion inside start() would return only from start(), so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    // Texts of different lengths, so the stored sizes tell which one was kept.
    const std::string before(111, 'b'), after(222, 'a');
    const std::string entries = "SELECT count(*) FROM clipboard_entry";
    // Yields "222" if only the second text was stored; with both stored, the result would list 111
    // as well and fail the comparison below.
    const std::string sizes = "SELECT group_concat(DISTINCT r.size_bytes) FROM clipboard_snapshot_representation r "
                              "JOIN clipboard_entry e ON e.event_id = r.event_id WHERE r.format_id = 'text'";

    td_test::xclip_copy(x.display(), before);
    // An absence can't be waited for, so a wrongly captured copy gets a fixed two seconds to show
    // up.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(d.sql(entries), "0");

    ASSERT_EQ(d.call("POST", "/lifecycle/ready").result_int(), 204u);
    ASSERT_TRUE(d.child.wait_for_out("clipboard watcher thread started", 20s)) << d.child.out_so_far();
    // The watcher says it started a moment before it listens: the copy is repeated until stored
    // (a repeat of content it has seen is dropped).
    bool stored = false;
    for (int attempt = 0; attempt < 20 && !stored; ++attempt) {
        td_test::xclip_copy(x.display(), after);
        // Queries at once, then every 100 ms for up to 3 s before copying again; with 20 attempts
        // that makes about a minute at most.
        for (auto end = std::chrono::steady_clock::now() + 3s; !stored && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(100ms))
            stored = d.sql(entries) != "0";
    }
    ASSERT_TRUE(stored) << d.child.out_so_far();
    // Leaves time for a late second entry, from a repeated copy or the earlier text, to appear
    // before the count is checked.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(d.sql(entries), "1");
    EXPECT_EQ(d.sql(sizes), "222") << "the copy made before the ready signal was stored";
}

}  // namespace e2e_daemon_handshake_test

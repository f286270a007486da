// The logging set-up in child processes: this test program re-runs itself with
// TD_TRACING_SCENARIO set, and the scenario runs before any test (then the child exits).
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "td_test/child_process.hpp"
#include "td_test/envelope.hpp"
#include "td_test/http_receiver.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/async.hpp"
#include "tdlib/error/panic.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/sqlite/sqlite.hpp"
#include "tracing.hpp"

namespace tests_tracing_child_test {

using namespace std::chrono_literals;

namespace {

// Target of most scenario events. The filter test's TD_LOG value "td_bootstrap=debug" is expected
// to let it through and to drop "other::probe", and the report test picks breadcrumbs by it as
// their category.
constexpr const char* kProbe = "td_bootstrap::probe";

// Secret-looking and harmless fields, on a span and on an event.
void emit_redaction_table() {
    // Each value tells its expected fate: those to be redacted contain "secret", the others
    // "kept". One search for "secret" over the whole export then covers all four sensitive keys.
    // The key session_token_jti contains "token" and is still expected to be kept.
    auto span = TD_INFO_SPAN(kProbe, "probe.span", {"Auth-Token", "tok-span-secret"}, {"entry_id", "e-span-kept"});
    auto entered = span.enter();
    // Added after the span was created and entered, so redaction has to cover late fields as well
    // as those given at creation.
    span.record("clipboard.content", std::string("clip-span-secret"));
    TD_INFO(kProbe, "probe event", {"PASSWORD", "pw-event-secret"}, {"search_query", "q-event-secret"},
            {"session_token_jti", "jti-kept"}, {"peer_id", "peer-kept"});
}

void wait_for_stdin_eof() {
    // The data is thrown away. Zero (end of input) and -1 (a read error) both end the loop.
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
}

// The result becomes the child's exit status: 3 for a failed set-up, 4 for a task whose join did
// not report a panic, 5 and 6 for SQLite failures. An unknown name runs no branch and returns 0.
int run_scenario(const std::string& name) {
    auto first = td_bootstrap::init_tracing();
    // The repeat must succeed too, without setting up again: the CLI test expects one "Tracing
    // initialized" line per run.
    auto second = td_bootstrap::init_tracing();
    if (!first || !second) {
        std::fprintf(stderr, "init_tracing failed\n");
        return 3;
    }
    td_bootstrap::install_panic_logging_hook();
    td_bootstrap::install_panic_logging_hook();  // a second call changes nothing
    if (name == "events") {
        TD_INFO(kProbe, "info line");
        TD_DEBUG(kProbe, "debug line");
        TD_INFO("other::probe", "other line");
        emit_redaction_table();
    } else if (name == "report") {
        // Logged before the error so that its report can carry them, in order, as breadcrumbs.
        for (int i = 1; i <= 3; ++i) TD_INFO(kProbe, fmt::format("step {}", i));
        {
            auto flow = TD_INFO_SPAN(kProbe, "report.flow");
            auto entered = flow.enter();
            // Locals are destroyed in reverse order: the inner span closes first, then the flow is
            // left, then closed. The inner span thus ends as a child inside the flow, giving one
            // transaction with one span.
            auto inner = TD_INFO_SPAN(kProbe, "report.inner");
        }
        TD_ERROR(kProbe, "it failed", {"token", "tok-report-secret"});
    } else if (name == "panic-task") {
        tdlib::async::Runtime rt({.worker_threads = 2});
        // The unreachable co_return is what makes this lambda a coroutine. Without it the throw
        // would happen at the call, before spawn received anything. The lambda captures nothing,
        // so the coroutine does not depend on the temporary closure object.
        auto handle = rt.spawn([]() -> boost::asio::awaitable<void> {
            throw std::runtime_error("task went wrong");
            co_return;
        }());
        auto joined = rt.block_on(handle.join());
        if (joined || !joined.error().is_panic()) return 4;
    } else if (name == "sqlite") {
        // A join on unindexed columns makes SQLite build an automatic index and say so in its log.
        auto db = tdlib::sqlite::Connection::open(":memory:");
        if (!db) return 5;
        // The recursive query starts at 1 and adds a row while i < 200: 199 yields 200, and 200
        // yields nothing, so a and b hold 200 rows each. Neither table has an index on the joined
        // column.
        auto ran = db->execute_batch(
            "CREATE TABLE a(x); CREATE TABLE b(y);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
            " INSERT INTO a SELECT i FROM n;"
            "INSERT INTO b SELECT x FROM a;"
            "SELECT count(*) FROM a, b WHERE a.x = b.y;");
        if (!ran) return 6;
    } else if (name == "panic-call") {
        // Here the process is expected to survive: the join returns, and the child flushes and
        // exits with 0. The name is set before the panic because the log line must carry it.
        std::thread t([] {
            ::pthread_setname_np(::pthread_self(), "panicker");
            tdlib::error::panic({"it broke", "a.cpp:3:9"});
        });
        t.join();
    } else if (name == "panic-thread") {
        // An exception that leaves a std::thread function calls std::terminate, so the join does
        // not return and the flush further down is not reached. The panic line must therefore be
        // in the file before the abort.
        std::thread t([] {
            ::pthread_setname_np(::pthread_self(), "worker-7");
            throw std::runtime_error("thread went wrong");
        });
        t.join();
    }
    // The caller ends the process with _Exit, which runs no destructors, so buffered log lines
    // have to be written out here.
    td_bootstrap::flush_log_file();
    wait_for_stdin_eof();
    return 0;
}

// In the parent the variable is unset and set-up does nothing. In a child, SetUp does not return,
// so no test runs there and a child starts no children of its own.
class ScenarioRunner : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* s = std::getenv("TD_TRACING_SCENARIO")) {
            // _Exit need not flush stdio, and a piped stdout is buffered. Flushing first keeps the
            // framework's preamble, which after_test_preamble looks for, ahead of the scenario's
            // output.
            std::fflush(stdout);
            std::_Exit(run_scenario(s));
        }
    }
};
// Initialised before main, so the environment is registered before the tests start. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] auto* const scenario_runner = ::testing::AddGlobalTestEnvironment(new ScenarioRunner);

// One throwaway home per profile. Children started from the same profile share its log directory,
// which is how the append test sees two runs in one file.
struct Profile {
    td_test::TempDir home;
    // The receiver catches the export so no run reaches the default endpoint.
    td_test::HttpReceiver collector{200};

    // `hold`: the child waits, after its scenario, until its standard input is closed.
    td_test::ChildOptions child(const std::string& scenario, std::map<std::string, std::optional<std::string>> env,
                                bool hold = false) {
        td_test::ChildOptions o;
        // Whoever asks for a held child must call close_stdin before waiting for it, or the child
        // stays in wait_for_stdin_eof.
        if (hold) {
            o.in = td_test::StdStream::Pipe;
            o.close_stdin_after_data = false;
        }
        o.argv = {std::filesystem::read_symlink("/proc/self/exe").string()};
        // Keeps the caller's own TD_LOG, SENTRY_DSN and similar settings from changing the result.
        o.clear_env = true;
        // The two schedule delays are in milliseconds: batches leave after about 20 ms, so a held
        // child exports soon after its scenario.
        o.env = {{"TD_TRACING_SCENARIO", scenario},
                 {"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CACHE_HOME", (home / "cache").string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"OTEL_EXPORTER_OTLP_ENDPOINT", collector.url()},
                 {"OTEL_BSP_SCHEDULE_DELAY", "20"},
                 {"OTEL_BLRP_SCHEDULE_DELAY", "20"}};
        // Applied last, so a test's entry replaces a default of the same name.
        for (auto& [k, v] : env) o.env[k] = v;
        return o;
    }

    // Searches the whole home, so the tests do not fix where under it the log directory lies. An
    // empty path means that none was found.
    std::filesystem::path logs_dir() const {
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
            if (e.is_directory() && e.path().filename() == "logs") return e.path();
        }
        return {};
    }

    std::vector<nlohmann::json> log_lines() const {
        std::vector<nlohmann::json> out;
        const auto dir = logs_dir();
        if (dir.empty()) return out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::istringstream in(td_test::read_file(e.path()));
            // A line that is not valid JSON makes parse throw, which fails the test. Order is kept
            // within a file, but the order of files is unspecified.
            for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }
};

// What the child printed after the test framework's own lines (the scenario runs at its
// environment set-up).
std::string after_test_preamble(const std::string& out) {
    const std::string marker = "Global test environment set-up.\n";
    const auto at = out.find(marker);
    EXPECT_NE(at, std::string::npos) << out;
    // With no marker the whole output is returned, after the failure is recorded, so the caller
    // still has something to compare.
    return at == std::string::npos ? out : out.substr(at + marker.size());
}

std::string utc_today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so January (0) is written as "01".
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int count_messages(const std::vector<nlohmann::json>& lines, std::string_view message) {
    int n = 0;
    // Matches the whole message, not a part of it. A line without the key counts as empty instead
    // of throwing.
    for (const auto& l : lines) n += l.value("message", "") == message ? 1 : 0;
    return n;
}

// Waits until the requests received so far satisfy `done`.
template <class Pred>
std::vector<td_test::HttpRequest> requests_until(td_test::HttpReceiver& rx, Pred done) {
    // At most 200 rounds of 50 ms, about 10 seconds. After that the caller gets whatever has
    // arrived, and its own expectations report what is missing.
    for (int i = 0; i < 200; ++i) {
        auto reqs = rx.requests();
        if (done(reqs)) return reqs;
        std::this_thread::sleep_for(50ms);
    }
    return rx.requests();
}

std::string bodies_for(const std::vector<td_test::HttpRequest>& reqs, const std::string& target) {
    std::string all;
    // Exports may be split over several requests. Protobuf messages joined end to end still parse
    // as one, so the result can go to the decoder whole.
    for (const auto& r : reqs) {
        if (r.target == target) all += r.body;
    }
    return all;
}

}  // namespace

TEST(TracingChild, CliProfilePrintsNothingWhileTheDatedFileIsAppendedTo) {
    Profile p;
    for (int run = 1; run <= 2; ++run) {
        auto r = td_test::run_child(p.child("events", {{"TD_LOG_PROFILE", "cli"}}));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(after_test_preamble(r.out), "") << "run " << run;
    }
    const auto dir = p.logs_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(td_test::file_mode(dir), 0700u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Comparing the full list also proves that the second run created no other file.
    ASSERT_EQ(names, std::vector<std::string>{"tandrel.json." + utc_today()});
    const auto lines = p.log_lines();
    // Both runs in one file, the first run's lines kept; one set-up per run although each run
    // called init_tracing twice.
    EXPECT_EQ(count_messages(lines, "info line"), 2);
    EXPECT_EQ(count_messages(lines, "other line"), 2);
    EXPECT_EQ(count_messages(lines, "debug line"), 0);
    // Two runs with two init_tracing calls each make four calls, but only two lines.
    EXPECT_EQ(count_messages(lines, "Tracing initialized with dual output (console + JSON + OTLP)"), 2);
    EXPECT_EQ(lines.front().value("message", ""), "Tracing initialized with dual output (console + JSON + OTLP)");
}

TEST(TracingChild, TheFilterVariableSetsConsoleAndFileButNotTheExport) {
    if (!td_test::have_tool("protoc")) GTEST_SKIP() << "protoc is not installed";
    Profile p;
    // Held open so that the batches can be exported before the process ends.
    td_test::Child child(p.child("events", {{"TD_LOG", "td_bootstrap=debug"}}, true));
    // Traces and logs arrive in separate requests, so both are awaited. "probe event" is the last
    // line the scenario logs.
    auto reqs = requests_until(p.collector, [](const std::vector<td_test::HttpRequest>& rs) {
        return bodies_for(rs, "/v1/traces").find("probe.span") != std::string::npos &&
               bodies_for(rs, "/v1/logs").find("probe event") != std::string::npos;
    });
    child.close_stdin();
    auto r = child.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_NE(r.out.find("debug line"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("info line"), std::string::npos);
    EXPECT_EQ(r.out.find("other line"), std::string::npos);
    const auto lines = p.log_lines();
    EXPECT_EQ(count_messages(lines, "debug line"), 1);
    EXPECT_EQ(count_messages(lines, "other line"), 0);

    for (const auto& q : reqs) {
        EXPECT_EQ(q.method, "POST");
        EXPECT_EQ(q.headers.at("content-type"), "application/x-protobuf") << q.target;
    }
    // Both bodies decode as protobuf; their strings are checked in the bytes, since the raw
    // decoder may take a string for a nested message.
    const auto logs = bodies_for(reqs, "/v1/logs");
    const auto traces = bodies_for(reqs, "/v1/traces");
    EXPECT_FALSE(td_test::protoc_decode_raw(logs).empty());
    EXPECT_FALSE(td_test::protoc_decode_raw(traces).empty());
    // The reverse of the console and file: the export has "other line", which the filter dropped
    // there, and lacks "debug line", which the filter let through.
    EXPECT_NE(logs.find("other line"), std::string::npos);
    EXPECT_NE(logs.find("info line"), std::string::npos);
    EXPECT_EQ(logs.find("debug line"), std::string::npos);
    EXPECT_NE(traces.find("probe.span"), std::string::npos);
    EXPECT_NE(traces.find("probe event"), std::string::npos);  // the event inside the span

    // Secret-looking keys in any spelling are redacted in spans, their events and log records;
    // harmless keys are kept.
    EXPECT_EQ((traces + logs).find("secret"), std::string::npos);
    for (const char* kept : {"e-span-kept", "jti-kept", "peer-kept"}) EXPECT_NE(traces.find(kept), std::string::npos) << kept;
    // entry_id is a field of the span, not of the event, so it is looked for only in the traces.
    for (const char* kept : {"jti-kept", "peer-kept"}) EXPECT_NE(logs.find(kept), std::string::npos) << kept;
    EXPECT_NE(traces.find("[REDACTED]"), std::string::npos);
    EXPECT_NE(logs.find("[REDACTED]"), std::string::npos);
}

TEST(TracingChild, APanicInATaskOrANamedThreadOrCalledIsOneLineWithABacktrace) {
    struct Case {
        const char* scenario;
        const char* message;
        const char* location;
        const char* thread;  // checked when set
        bool aborts;
    };
    // A thrown exception brings no source position, hence "<unknown>"; only the direct call passes
    // one. The task runs on a runtime thread whose name is not fixed here.
    for (const auto& c : {Case{"panic-task", "task went wrong", "<unknown>", nullptr, false},
                          Case{"panic-thread", "thread went wrong", "<unknown>", "worker-7", true},
                          Case{"panic-call", "it broke", "a.cpp:3:9", "panicker", false}}) {
        Profile p;
        auto r = td_test::run_child(p.child(c.scenario, {{"TD_LOG_PROFILE", "cli"}}));
        if (c.aborts) {
            EXPECT_EQ(r.signal, SIGABRT) << c.scenario << "\n" << r.err;
            EXPECT_NE(r.err.find("thread 'worker-7' panicked at <unknown>:\nthread went wrong"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.exit_code, 0) << c.scenario << "\n" << r.err;
        }
        int panics = 0;
        for (const auto& l : p.log_lines()) {
            if (l.value("target", "") != "panic") continue;
            ++panics;
            EXPECT_EQ(l["level"], "ERROR");
            EXPECT_EQ(l["message"], c.message);
            EXPECT_EQ(l["location"], c.location);
            EXPECT_FALSE(l["backtrace"].get<std::string>().empty());
            if (c.thread) {
                EXPECT_EQ(l["thread"], c.thread);
            }
        }
        // Exactly one line, although each child installs the hook twice.
        EXPECT_EQ(panics, 1) << c.scenario;
    }
}

TEST(TracingChild, ErrorReportsCarryBreadcrumbsAndSpansBecomeTransactions) {
    Profile p;
    // Separate from the profile's collector, so error reports and OTLP exports do not mix and the
    // count of two stays exact.
    td_test::HttpReceiver service(200);
    // The last path part of the DSN is the project: "/1" leads to the target "/api/1/envelope/"
    // expected below.
    const std::string dsn = "http://pubkey@127.0.0.1:" + std::to_string(service.port()) + "/1";
    td_test::Child child(p.child("report", {{"TD_LOG_PROFILE", "cli"}, {"SENTRY_DSN", dsn}}, true));
    auto reqs = service.wait_for(2, 10s);
    child.close_stdin();
    auto r = child.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(reqs.size(), 2u);
    std::map<std::string, nlohmann::json> by_type;
    for (const auto& q : reqs) {
        EXPECT_EQ(q.target, "/api/1/envelope/");
        auto env = td_test::envelope_lines(q.body);
        ASSERT_EQ(env.size(), 3u);
        // An envelope here is three lines: its header, the item's header with the type, and the
        // payload. Keying by type makes the order of arrival irrelevant.
        by_type[env[1]["type"]] = env[2];
    }
    const auto& tx = by_type["transaction"];
    EXPECT_EQ(tx["transaction"], "report.flow");
    ASSERT_EQ(tx["spans"].size(), 1u);
    EXPECT_EQ(tx["spans"][0]["op"], "report.inner");
    // A literal with the same number as td_core::kBuildVersion, so change the two together.
    EXPECT_EQ(tx["release"], "td-bootstrap@0.6.0");

    const auto& ev = by_type["event"];
    EXPECT_EQ(ev["message"]["formatted"], "it failed");
    EXPECT_EQ(ev["extra"]["token"], "[REDACTED]");
    std::vector<std::string> probe_crumbs;
    for (const auto& b : ev["breadcrumbs"]["values"]) {
        // Other targets may leave breadcrumbs too, so only the probe's are compared.
        if (b["category"] == kProbe) probe_crumbs.push_back(b["message"]);
    }
    EXPECT_EQ(probe_crumbs, (std::vector<std::string>{"step 1", "step 2", "step 3"}));
}

TEST(TracingChild, AnEmptyDsnIsSilentAndAnInvalidOneDoesNotStopTheSetUp) {
    // In both cases the error line must still reach the file and stderr must stay empty.
    for (const char* dsn : {"", "not a dsn"}) {
        Profile p;
        auto r = td_test::run_child(p.child("report", {{"TD_LOG_PROFILE", "cli"}, {"SENTRY_DSN", dsn}}));
        EXPECT_EQ(r.exit_code, 0) << dsn << "\n" << r.err;
        EXPECT_EQ(r.err, "") << dsn;
        EXPECT_EQ(count_messages(p.log_lines(), "it failed"), 1) << dsn;
    }
}

TEST(TracingChild, SqliteWarningsReachTheLogThroughTheBridge) {
    Profile p;
    auto r = td_test::run_child(p.child("sqlite", {{"TD_LOG_PROFILE", "cli"}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = p.log_lines();
    // Bridged lines have "log" as their target and keep the source's name in "log.target", so the
    // search uses the latter.
    const auto it = std::find_if(lines.begin(), lines.end(), [](const nlohmann::json& l) {
        return l.value("log.target", "") == "sqlite";
    });
    ASSERT_NE(it, lines.end()) << "no SQLite line among " << lines.size();
    EXPECT_EQ((*it)["target"], "log");
    EXPECT_EQ((*it)["level"], "WARN");
    EXPECT_NE((*it)["message"].get<std::string>().find("automatic index"), std::string::npos) << it->dump();
}

}  // namespace tests_tracing_child_test

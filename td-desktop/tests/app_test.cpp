/*
 * Runs the daemon application and its run loop with fake workers and checks the order of starts
 * and stops, the health table, the log and the files left behind. Fixture builds a DaemonApp whose
 * workers write to one shared Journal and runs it on its own runtime threads. The test thread
 * steers it through the ready signal and the parent token, and must wait for journal entries or
 * the result before it checks them. A run ends when the parent token is cancelled or when one of
 * its tasks ends by itself.
 */
#include "td_desktop/daemon/app.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/run_loop.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_lines.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace tests_app_test {

using namespace std::chrono_literals;
using td_desktop::daemon::AppPaths;
using td_desktop::daemon::DaemonApp;
using td_desktop::daemon::DaemonWorker;
using td_desktop::daemon::WorkerError;
using td_desktop::daemon::WorkerHealth;
using td_desktop::daemon::WorkerStatusTable;
using tdlib::async::CancellationToken;

namespace {

// What the fake workers did, in order.
struct Journal {
    // Workers add entries on runtime threads while the test thread reads.
    std::mutex mu;
    std::vector<std::string> entries;
    void add(std::string e) {
        std::lock_guard lk(mu);
        entries.push_back(std::move(e));
    }
    // Returns copies, in order and with the prefix cut off: from "start:a", "stop:a", "start:b"
    // the prefix "start:" gives "a", "b".
    std::vector<std::string> with_prefix(const std::string& prefix) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& e : entries) {
            if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
        }
        return out;
    }
};

// Journals its start and stop; the mode decides how start() ends. EndAtOnce falls through both
// waits and returns success, as a worker that quits early would.
class FakeWorker : public DaemonWorker {
public:
    enum class Mode { UntilCancelled, EndAtOnce, IgnoreCancel };
    FakeWorker(std::string name, std::shared_ptr<Journal> j, Mode m = Mode::UntilCancelled)
        : name_(std::move(name)), journal_(std::move(j)), mode_(m) {}
    std::string name() const override { return name_; }
    boost::asio::awaitable<std::expected<void, WorkerError>> start(CancellationToken token) override {
        journal_->add("start:" + name_);
        if (mode_ == Mode::UntilCancelled) co_await token.cancelled();
        // No one else holds this token, so waiting on it never completes: the worker stays
        // suspended even after its real token is cancelled.
        CancellationToken never;
        if (mode_ == Mode::IgnoreCancel) co_await never.cancelled();
        co_return std::expected<void, WorkerError>{};
    }
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override {
        journal_->add("stop:" + name_);
        // The failure is chosen by name, not by mode. The entry is added before it, so a failing
        // stop still shows up in the order checks.
        if (name_ == "failing-stop") co_return std::unexpected(WorkerError{"cannot stop"});
        co_return std::expected<void, WorkerError>{};
    }

private:
    std::string name_;
    std::shared_ptr<Journal> journal_;
    Mode mode_;
};

// Everything one run needs. dir is declared before runtime and is therefore destroyed after it, so
// the directory outlasts the runtime.
struct Fixture {
    td_test::TempDir dir;
    tdlib::async::Runtime runtime{tdlib::async::Runtime::Options{.worker_threads = 2}};
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<WorkerStatusTable> health = std::make_shared<WorkerStatusTable>();
    std::shared_ptr<td_core::ReadySignal> ready = std::make_shared<td_core::ReadySignal>();
    CancellationToken parent;

    std::shared_ptr<DaemonWorker> worker(const std::string& name, FakeWorker::Mode m = FakeWorker::Mode::UntilCancelled) {
        return std::make_shared<FakeWorker>(name, journal, m);
    }

    // One immediate worker, the presence monitor and four deferred workers: six starts once ready
    // is signalled, two without it. A test may alter the returned value before starting it.
    DaemonApp app() {
        DaemonApp a;
        a.workers = {worker("file-sync-orchestrator")};
        a.paths = AppPaths::from_dirs(dir / "data", dir / "cache");
        a.deferred_workers = {worker("clipboard-watcher"), worker("inbound-clipboard-sync"), worker("search-coordinator"),
                              worker("peer-keepalive")};
        a.host_event_emitter = std::make_shared<td_core::HostEventEmitterSlot>(nullptr);
        a.worker_health = health;
        a.ready_signal = ready;
        // The copy shares its state with parent, so parent.cancel() reaches the running
        // application.
        a.external_shutdown = parent;
        a.capture_gate = std::make_shared<td_core::CaptureGate>(true);
        a.executor = runtime.executor();
        a.presence_monitor = worker("presence-monitor");
        a.api_server = td_desktop::daemon::idle_api_server;
        return a;
    }

    // Starts the app; the result arrives in the returned future.
    std::future<std::expected<void, tdlib::error::Error>> start(DaemonApp a) {
        auto p = std::make_shared<std::promise<std::expected<void, tdlib::error::Error>>>();
        auto fut = p->get_future();
        // Application and promise are passed as parameters because the coroutine frame keeps
        // those. Captures would belong to the temporary lambda object and be gone while the
        // coroutine still runs.
        auto holder = std::make_shared<DaemonApp>(std::move(a));
        (void)runtime.spawn([](std::shared_ptr<DaemonApp> app, auto pr) -> boost::asio::awaitable<void> {
            pr->set_value(co_await app->run());
        }(holder, p));
        return fut;
    }

    bool wait_for(const std::function<bool()>& cond) { return td_test::eventually(cond); }

    std::filesystem::path pid_path() { return dir / "data" / ".daemon-pid"; }
};

// Keeps the table's row order, so the expected lists below depend on position.
std::vector<WorkerHealth::Kind> kinds(const WorkerStatusTable& t) {
    std::vector<WorkerHealth::Kind> out;
    for (auto& r : t.rows()) out.push_back(r.health.kind);
    return out;
}

using K = WorkerHealth::Kind;
// The exact reverse of the full start order: the deferred workers from last to first, then the
// presence monitor, then the immediate worker.
const std::vector<std::string> kStopAfterReady = {"peer-keepalive", "search-coordinator", "inbound-clipboard-sync",
                                                  "clipboard-watcher", "presence-monitor", "file-sync-orchestrator"};

}  // namespace

// Covers a full run: a ready signal given early must not be lost, a repeated one must not start
// workers twice, and cancelling the parent must stop all six in reverse and remove the pid file.
TEST(DaemonApp, ReadyBeforeTheWaitStartsDeferredWorkersOnceAndStopsInReverse) {
    Fixture f;
    f.ready->notify();  // stored until the application waits
    // Discards lines captured earlier, so that the log checks below see this run only.
    td_test::log_capture().take();
    auto done = f.start(f.app());
    ASSERT_TRUE(f.wait_for([&] { return f.journal->with_prefix("start:").size() == 6; }));
    EXPECT_EQ(f.journal->with_prefix("start:"),
              (std::vector<std::string>{"file-sync-orchestrator", "presence-monitor", "clipboard-watcher",
                                        "inbound-clipboard-sync", "search-coordinator", "peer-keepalive"}));
    // Polled separately, since a start entry in the journal does not prove that the row has been
    // marked yet.
    EXPECT_TRUE(f.wait_for([&] { return kinds(*f.health) == std::vector<K>(6, K::Running); }));
    EXPECT_TRUE(std::filesystem::exists(f.pid_path()));
    EXPECT_EQ(td_test::file_mode(f.dir / "data" / ".daemon-token"), 0600u);

    f.ready->notify();  // a second notification changes nothing
    // That nothing happens cannot be waited for; the pause gives a wrong second start time to
    // appear in the journal.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.journal->with_prefix("start:").size(), 6u);

    f.parent.cancel();
    // The 60 s are only an upper limit that turns a hang into a failure; the wait returns as soon
    // as the run ends.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    const std::string log = td_test::take_log_lines();
    EXPECT_EQ(f.journal->with_prefix("stop:"), kStopAfterReady);
    EXPECT_FALSE(std::filesystem::exists(f.pid_path()));
    for (const char* line : {"tandrel-daemon starting", "wrote daemon pid metadata", "tandrel-daemon running",
                             "ready signal received — starting deferred services count=4",
                             "starting deferred service service=peer-keepalive",
                             "external shutdown signal received (parent process gone)", "shutting down...",
                             "stopping service service=file-sync-orchestrator", "tandrel-daemon stopped"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // First and last position are equal only if the line occurs once. Were it missing, both would
    // be npos and equal as well, but the loop above has already shown that it is there.
    EXPECT_EQ(log.find("ready signal received"), log.rfind("ready signal received"));
    // npos is the largest value of its type, so this fails if the line is missing.
    EXPECT_LT(log.find("tandrel-daemon stopped"), log.size());
}

// Ready is never signalled here, so the deferred workers must be neither started nor stopped.
TEST(DaemonApp, ShutdownBeforeReadyStopsOnlyTheImmediateWorkers) {
    Fixture f;
    auto done = f.start(f.app());
    ASSERT_TRUE(f.wait_for([&] { return f.journal->with_prefix("start:").size() == 2; }));
    // The same pattern a new table has: two rows begin as Running, and the four deferred ones have
    // not changed.
    EXPECT_EQ(kinds(*f.health), (std::vector<K>{K::Deferred, K::Deferred, K::Running, K::Deferred, K::Running, K::Deferred}));
    f.parent.cancel();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    EXPECT_EQ(f.journal->with_prefix("stop:"), (std::vector<std::string>{"presence-monitor", "file-sync-orchestrator"}));
    EXPECT_EQ(f.journal->with_prefix("start:").size(), 2u);
}

// A task that ends without being asked to brings the daemon down, even if it reports success. The
// result differs: a worker's plain return leaves the run successful, while a server error becomes
// the error of the run. Both cases must still go through the normal stop and remove the pid file.
TEST(DaemonApp, AnEndedTaskStopsTheDaemon) {
    struct Case {
        const char* what;
        bool worker_ends;
        const char* warning;
        const char* failure;  // what the run ends with; null: success
    };
    const Case cases[] = {
        {"worker returns success", true, "service task exited unexpectedly: it returned without an error", nullptr},
        {"server cannot bind", false, "HTTP server exited unexpectedly: it failed: address in use",
         "the local API server failed: address in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto a = f.app();
        if (c.worker_ends) {
            // Added to the immediate workers, so it runs and ends although ready is never
            // signalled.
            a.workers.push_back(f.worker("quitter", FakeWorker::Mode::EndAtOnce));
        } else {
            a.api_server = [](td_webserver::api::DaemonApiState, CancellationToken) -> boost::asio::awaitable<std::expected<void, std::string>> {
                co_return std::unexpected(std::string("address in use"));
            };
        }
        td_test::log_capture().take();
        auto done = f.start(std::move(a));
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
        const auto ended = done.get();
        if (c.failure) {
            ASSERT_FALSE(ended.has_value());
            EXPECT_EQ(ended.error().message(), c.failure);
        } else {
            EXPECT_TRUE(ended.has_value());
        }
        const std::string log = td_test::take_log_lines();
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        EXPECT_NE(log.find("tandrel-daemon stopped"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(f.pid_path()));
    }
}

// One worker never leaves start() and another fails in stop(). Neither may block the shutdown,
// skip the remaining stops or turn the result into an error.
TEST(DaemonApp, WorkersThatIgnoreCancellationCostOnlyTheBudgetAndStopErrorsAreLogged) {
    Fixture f;
    auto a = f.app();
    a.workers = {f.worker("stubborn", FakeWorker::Mode::IgnoreCancel), f.worker("failing-stop")};
    // Kept short because the stubborn worker uses up the whole budget; the shutdown goes on
    // without it afterwards.
    a.worker_end_budget = 100ms;
    td_test::log_capture().take();
    auto done = f.start(std::move(a));
    // Three starts: the two workers set above and the presence monitor. The deferred ones wait for
    // ready, which does not come.
    ASSERT_TRUE(f.wait_for([&] { return f.journal->with_prefix("start:").size() == 3; }));
    f.parent.cancel();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    const std::string log = td_test::take_log_lines();
    EXPECT_NE(log.find("error stopping service: cannot stop service=failing-stop"), std::string::npos) << log;
    // Still the reverse of the start order, with "stubborn" stopped after the one whose stop
    // failed.
    EXPECT_EQ(f.journal->with_prefix("stop:"), (std::vector<std::string>{"presence-monitor", "failing-stop", "stubborn"}));
}

// A directory stands where the token file belongs, so reading it fails. The run must end with that
// error by itself, without a cancel, with no worker started and no pid file left.
TEST(DaemonApp, TokenOrPidFailureEndsTheStartBeforeAnythingRuns) {
    Fixture f;
    std::filesystem::create_directories(f.dir / "data" / ".daemon-token");  // unreadable as a token
    auto done = f.start(f.app());
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to read daemon auth token at " + (f.dir / "data" / ".daemon-token").string());
    EXPECT_TRUE(f.journal->with_prefix("start:").empty());
    EXPECT_FALSE(std::filesystem::exists(f.pid_path()));
}

TEST(WorkerStatusTable, MarksOnlyAMatchingRow) {
    WorkerStatusTable t;
    t.mark_running("presence-monitor");  // the presence worker's row is "peer-monitor"
    t.mark_running("unknown");
    // Names without a row are ignored: no row changes and none is added.
    EXPECT_EQ(kinds(t), (std::vector<K>{K::Deferred, K::Deferred, K::Running, K::Deferred, K::Running, K::Deferred}));
    t.mark_running("search-coordinator");
    // Row 5 was Deferred in the list above, so Running here comes from this one call.
    EXPECT_EQ(t.rows()[5].name, "search-coordinator");
    EXPECT_EQ(t.rows()[5].health.kind, K::Running);
}

// Both fakes note the label of the span that is current while their shutdown() runs; the test then
// expects the same label from each.
TEST(RunLoop, ShutsTheSpaceSetupAndPeerNodeDownInsideTheShutdownSpan) {
    struct Space : td_desktop::daemon::SpaceSetupPort {
        std::string span;
        boost::asio::awaitable<std::expected<bool, std::string>> try_resume_session() override { co_return false; }
        boost::asio::awaitable<std::expected<void, std::string>> ensure_reachable_all() override { co_return std::expected<void, std::string>{}; }
        boost::asio::awaitable<void> shutdown() override {
            // Read inside the coroutine body, which runs only when awaited, so this is the span of
            // the waiting caller.
            span = td_test::current_span_label();
            co_return;
        }
    };
    struct Router : td_desktop::daemon::PeerRouter {
        std::string span;
        boost::asio::awaitable<std::expected<void, std::string>> shutdown() override {
            span = td_test::current_span_label();
            co_return std::expected<void, std::string>{};
        }
    };
    struct Slot : td_desktop::daemon::PeerRouterSlot {
        std::shared_ptr<td_desktop::daemon::PeerRouter> router;
        // Hands the router over and leaves the slot empty; a second take() would return null. The
        // test keeps its own pointer so that it can read the span afterwards.
        std::shared_ptr<td_desktop::daemon::PeerRouter> take() override { return std::exchange(router, nullptr); }
    };
    Fixture f;
    f.parent.cancel();  // the application stops as soon as it runs
    auto space = std::make_shared<Space>();
    auto router = std::make_shared<Router>();
    auto slot = std::make_shared<Slot>();
    slot->router = router;
    td_desktop::daemon::RunLoopInputs in{.app = f.app(), .space_setup = space, .router_slot = slot};
    // Returns only once the run loop has ended, so the fakes' plain fields can be read afterwards
    // without a lock.
    auto result = f.runtime.block_on(td_desktop::daemon::run_loop(std::move(in)));
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(space->span, "shutdown (td_bootstrap::space_setup)");
    EXPECT_EQ(router->span, "shutdown (td_bootstrap::space_setup)");
}

// The start decides whether a recorded switch holds captures before the local API serves: while
// that decision waits (a slow disk), no unlock or ready call can reach the session.
TEST(RunLoop, TheApplicationStartsOnlyOnceTheHoldOfARecordedSwitchIsDecided) {
    // Stands in for a slow decision and watches whether the application starts beside it. The pid
    // file serves as the sign, because the application writes it when it starts.
    struct Space : td_desktop::daemon::SpaceSetupPort {
        std::filesystem::path pid_file;
        CancellationToken* stop = nullptr;
        bool app_ran_first = false;
        boost::asio::awaitable<void> hold_recorded_switch() override {
            // Long enough for an application started beside the decision to write its pid file.
            boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
            // At most 40 waits of 50 ms, about 2 s, which is what a passing run takes; seeing the
            // pid file ends the loop early.
            for (int i = 0; i < 40 && !app_ran_first; ++i) {
                tick.expires_after(50ms);
                co_await tick.async_wait(boost::asio::use_awaitable);
                app_ran_first = std::filesystem::exists(pid_file);
            }
            stop->cancel();  // the application stops as soon as it runs
        }
        boost::asio::awaitable<std::expected<bool, std::string>> try_resume_session() override { co_return false; }
        boost::asio::awaitable<std::expected<void, std::string>> ensure_reachable_all() override {
            co_return std::expected<void, std::string>{};
        }
        boost::asio::awaitable<void> shutdown() override { co_return; }
    };
    Fixture f;
    auto space = std::make_shared<Space>();
    space->pid_file = f.pid_path();
    // A plain pointer is enough: the fixture lives until the test returns, and block_on() finishes
    // before that.
    space->stop = &f.parent;
    td_desktop::daemon::RunLoopInputs in{.app = f.app(), .recovery = {.space_setup = space}};
    auto result = f.runtime.block_on(td_desktop::daemon::run_loop(std::move(in)));
    EXPECT_TRUE(result.has_value());
    // Nothing else in this test cancels the token, so a run that has ended shows that the decision
    // was made; the false is then more than the field's initial value.
    EXPECT_FALSE(space->app_ran_first);
}

}  // namespace tests_app_test

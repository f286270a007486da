/*
 * Exercises the startup reconcile, the cached-file removal, the periodic timeout sweep and the
 * worker that joins them, against a real SQLite database and real directories. Rows go in through
 * Transfers and files through Fixture; a pass then runs with its log captured, and the checks read
 * that log, the emitted events, the rows and the disk. Two manual clocks keep time out of the
 * results: the one in Fixture dates the rows and decides expiry, while a separate monotonic one
 * drives the sweep's ticks. Faults are made by changing the schema with plain SQL, so errors come
 * up through the real queries.
 */
#include "file_transfer_lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/file_transfer_repo.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/sqlite/sqlite.hpp"

namespace tests_file_transfer_lifecycle_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ftl = td_bootstrap::file_transfer_lifecycle;
using td_core::FileTransferStatus;
using td_core::InFlightTransfer;
using tdlib::error::Error;

namespace {

template <class T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

// A cut-down file_transfer row, used both to insert and to read back. An empty path or reason is
// written as NULL, and a NULL reason reads back as an empty string.
struct Row {
    std::string id;
    std::string entry;
    fs::path cached;
    FileTransferStatus status = FileTransferStatus::Pending;
    std::int64_t updated_ms = 0;
    std::string reason;
};

// These words go straight into the status column, so they must be the ones the repository's SQL
// selects on; otherwise inserted rows would not be found as in flight.
std::string status_text(FileTransferStatus s) {
    switch (s) {
        case FileTransferStatus::Pending: return "pending";
        case FileTransferStatus::Transferring: return "transferring";
        case FileTransferStatus::Completed: return "completed";
        case FileTransferStatus::Failed: return "failed";
    }
    return "?";
}

// Doubles each single quote so that the text stays one SQL literal: it's becomes 'it''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The file_transfer table of a real database, behind the real repository. The wrapper only counts
// and watches the calls; the selection rules are the repository's own SQL.
struct Transfers : td_core::ports::FileTransferRepositoryPort {
    explicit Transfers(const fs::path& db)
        : path(db), real(td_infra::db::init_db_pool(db.string()).value()) {}

    fs::path path;
    td_infra::db::repositories::SqliteFileTransferRepository real;
    // Guards lists and spans: the sweep calls in from runtime threads while the test thread polls
    // the counts.
    std::mutex mu;
    int lists = 0;
    std::vector<std::string> spans;  // "operation: span" of the calls, in order

    // Plain SQL on a connection of its own.
    void sql(const std::string& text) {
        // The ASSERT below returns from this helper only; the test is marked failed, but its
        // caller carries on.
        auto c = tdlib::sqlite::Connection::open(path.string()).value();
        ASSERT_TRUE(c.execute_batch(text)) << text;
    }
    void insert(const std::vector<Row>& rows) {
        for (const auto& r : rows) {
            // One statement per row. Only updated_at_ms varies between rows, since the expiry
            // tests work with the time of the last update; created_at_ms is 0 throughout.
            sql("INSERT INTO file_transfer (transfer_id, entry_id, filename, status, source_device, cached_path, "
                "failure_reason, created_at_ms, updated_at_ms) VALUES (" +
                quoted(r.id) + ", " + quoted(r.entry) + ", 'f', " + quoted(status_text(r.status)) + ", 'peer', " +
                (r.cached.empty() ? std::string("NULL") : quoted(r.cached.string())) + ", " +
                (r.reason.empty() ? std::string("NULL") : quoted(r.reason)) + ", 0, " + std::to_string(r.updated_ms) + ")");
        }
    }
    // Every query fails, as with a database that lost its table.
    void break_queries() { sql("ALTER TABLE file_transfer RENAME TO file_transfer_gone;"); }
    // Marking this transfer failed fails.
    void refuse_mark(const std::string& id) {
        // The trigger is stored in the database file, so it also stops updates made by the
        // repository's connections. Its text, 'disk I/O error', is what the sweep's log is later
        // searched for.
        sql("CREATE TRIGGER refuse_mark BEFORE UPDATE ON file_transfer WHEN old.transfer_id = " + quoted(id) +
            " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    }
    void accept_marks() { sql("DROP TRIGGER refuse_mark;"); }

    // Reads through the repository itself. An unknown id gives a default Row, recognisable by its
    // empty id; its status would read as Pending.
    Row row(const std::string& id) {
        auto t = td_test::run(real.get_transfer(id)).value();
        if (!t) return {};
        return {t->transfer_id, t->entry_id, t->cached_path, t->status, t->updated_at_ms,
                t->failure_reason.value_or("")};
    }
    int list_count() {
        std::lock_guard lk(mu);
        return lists;
    }
    std::vector<std::string> seen_spans() {
        std::lock_guard lk(mu);
        return spans;
    }

    Task<std::vector<InFlightTransfer>> fail_orphaned_in_flight(const std::string& reason, std::int64_t now) override {
        {
            // The span is read here, during the call, so it is the caller's span. The block ends
            // the lock before the repository's task is handed back.
            std::lock_guard lk(mu);
            spans.push_back("fail_orphaned_in_flight: " + td_test::current_span_label());
        }
        return real.fail_orphaned_in_flight(reason, now);
    }
    Task<std::vector<InFlightTransfer>> list_expired_in_flight(std::int64_t pending_cutoff, std::int64_t transferring_cutoff) override {
        {
            std::lock_guard lk(mu);
            // Counts calls, not finished queries: a count of 1 means that a pass has begun, not
            // that it has ended. A query that later fails is counted too.
            ++lists;
            spans.push_back("list_expired_in_flight: " + td_test::current_span_label());
        }
        return real.list_expired_in_flight(pending_cutoff, transferring_cutoff);
    }
    Task<void> mark_failed(const std::string& id, const std::string& reason, std::int64_t now) override {
        return real.mark_failed(id, reason, now);
    }
    // From here on the calls pass straight through and leave no trace in the counters.
    Task<void> insert_pending_transfers(const std::vector<td_core::PendingFileTransfer>& t) override {
        return real.insert_pending_transfers(t);
    }
    Task<void> backfill_announce_metadata(const std::string& id, std::int64_t size, const std::string& hash) override {
        return real.backfill_announce_metadata(id, size, hash);
    }
    Task<bool> mark_transferring(const std::string& id, std::int64_t now) override { return real.mark_transferring(id, now); }
    Task<void> touch_transfer(const std::string& id, std::int64_t now) override { return real.touch_transfer(id, now); }
    Task<bool> mark_completed(const std::string& id, const std::optional<std::string>& hash, std::int64_t now) override {
        return real.mark_completed(id, hash, now);
    }
    Task<std::optional<td_core::EntryTransferStatus>> get_entry_transfer_status(const std::string& entry) override {
        return real.get_entry_transfer_status(entry);
    }
    Task<std::vector<td_core::FileTransfer>> list_transfers_for_entry(const std::string& entry) override {
        return real.list_transfers_for_entry(entry);
    }
    Task<std::optional<std::string>> get_entry_id_for_transfer(const std::string& id) override {
        return real.get_entry_id_for_transfer(id);
    }
    Task<std::optional<td_core::FileTransfer>> get_transfer(const std::string& id) override { return real.get_transfer(id); }
};

// Keeps status changes only; any other host event is accepted and dropped. It never reports a
// failure, so emit errors play no part in these tests.
struct Recorder : td_core::HostEventEmitterPort {
    std::mutex mu;
    std::vector<td_core::TransferStatusChanged> events;
    std::expected<void, td_core::HostEventError> emit(const td_core::HostEvent& e) override {
        std::lock_guard lk(mu);
        if (auto* s = std::get_if<td_core::TransferStatusChanged>(&e)) events.push_back(*s);
        return {};
    }
    // One line per event as id/entry/status/reason. An event without a reason ends in a bare
    // slash, such as "t1/e1/failed/".
    std::vector<std::string> summary() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e.transfer_id + "/" + e.entry_id + "/" + e.status + "/" + e.reason.value_or(""));
        return out;
    }
};

struct Fixture {
    // Declared first because the cache and database paths are built from it, and so destroyed
    // last, after the members that use files in it.
    td_test::TempDir dir;
    fs::path cache = dir / "file-cache";
    tdlib::async::Runtime runtime{tdlib::async::Runtime::Options{.worker_threads = 2}};
    std::shared_ptr<Transfers> repo = std::make_shared<Transfers>(dir / "t.db");
    // Starts at 10,000 seconds, so that ages such as 301 seconds can be subtracted without going
    // negative, and a row updated at 1 ms is far past both time limits.
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>(10'000'000);
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    Fixture() { fs::create_directories(cache); }

    // Each call wraps the same recorder in a new slot, so the events of several passes gather in
    // one list.
    ftl::Dependencies deps() {
        return {repo, clock, std::make_shared<td_core::HostEventEmitterSlot>(recorder), cache};
    }
    // A cached file in its own transfer directory.
    fs::path cached_file(const std::string& transfer, const std::string& name = "file.bin") {
        fs::create_directories(cache / transfer);
        td_test::write_file(cache / transfer / name, "partial");
        return cache / transfer / name;
    }
    // What was logged while `a` ran (see td_test::logged_while: standard error is not read, since
    // another test of the process may have installed the capture in its place).
    std::string run(boost::asio::awaitable<void> a) {
        return td_test::logged_while([&] { runtime.block_on(std::move(a)); });
    }
};

// Polls every 10 ms for at most 500 rounds, about 5 seconds. The condition is asked once more at
// the end, so the result is its latest state, also after a timeout.
bool wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
}

}  // namespace

// Both in-flight states are failed, with a cached file (t1) or without one (t2), while the
// completed t3 keeps its row and its file.
TEST(StartupReconcile, FailsOrphansRemovesTheirFilesAndTellsClients) {
    Fixture f;
    const auto file = f.cached_file("t1");
    f.repo->insert({
        {"t1", "e1", file, FileTransferStatus::Transferring, 1, ""},
        {"t2", "e2", {}, FileTransferStatus::Pending, 1, ""},
        {"t3", "e3", f.cached_file("t3"), FileTransferStatus::Completed, 1, ""},
    });
    const auto log = f.run(ftl::reconcile_orphaned_transfers(f.deps()));
    EXPECT_NE(log.find("Reconciled orphaned in-flight transfers at startup count=2"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(file));
    // The transfer's own directory goes once it is empty; the cache root above it must stay.
    EXPECT_FALSE(fs::exists(f.cache / "t1"));
    EXPECT_TRUE(fs::exists(f.cache / "t3" / "file.bin"));
    EXPECT_TRUE(fs::exists(f.cache));
    auto told = f.recorder->summary();
    std::sort(told.begin(), told.end());  // the rows come in the table's order
    EXPECT_EQ(told, (std::vector<std::string>{"t1/e1/failed/orphaned: app restarted while transfer was in-flight",
                                              "t2/e2/failed/orphaned: app restarted while transfer was in-flight"}));
    // The row is stamped with the clock's current time in place of the 1 it was inserted with.
    EXPECT_EQ(f.repo->row("t2").updated_ms, 10'000'000);
    EXPECT_EQ(f.repo->row("t3").status, FileTransferStatus::Completed);

    // A second start finds nothing.
    const auto again = f.run(ftl::reconcile_orphaned_transfers(f.deps()));
    EXPECT_NE(again.find("No orphaned in-flight transfers found at startup"), std::string::npos);
    // Still the two events of the first start: the failed rows are no longer in flight, so nobody
    // is told twice.
    EXPECT_EQ(f.recorder->summary().size(), 2u);

    f.repo->break_queries();
    // The coroutine ends normally even though its query fails; the error shows up in the log
    // alone, so it cannot stop a start.
    const auto failed = f.run(ftl::reconcile_orphaned_transfers(f.deps()));
    EXPECT_NE(failed.find("Startup reconciliation failed (non-fatal) error="), std::string::npos) << failed;
    EXPECT_NE(failed.find("no such table: file_transfer"), std::string::npos) << failed;
}

// The cases share one directory tree and run in order, so a new case must not touch paths that a
// later one relies on.
TEST(CachedFileRemoval, StaysInsideTheFileCache) {
    Fixture f;
    const fs::path outside = f.dir / "outside";
    fs::create_directories(outside);
    td_test::write_file(outside / "keep.txt", "mine");
    fs::create_directories(f.cache / "linked-dir-parent");
    // A path below this link looks as if it were inside the cache, yet resolves to a file outside
    // it. Comparing path text alone would let it through.
    fs::create_directory_symlink(outside, f.cache / "via-link");
    // The directory has to exist for the dot-dot case to reach a real file: escape/.. is the
    // cache, the next .. is the temp directory, and outside/keep.txt lies there. Without it the
    // file would survive merely because the path leads nowhere.
    fs::create_directories(f.cache / "escape");
    fs::create_directories(f.cache / "withlink");
    fs::create_symlink(outside / "keep.txt", f.cache / "withlink" / "link.txt");
    const auto shared = f.cached_file("shared");
    // A second file keeps the directory from being empty, so only the transfer's own file may go.
    td_test::write_file(f.cache / "shared" / "other", "x");
    fs::create_directories(f.cache / "gone");
    td_test::write_file(f.cache / "direct.bin", "x");

    struct Case {
        const char* what;
        fs::path path;
        std::vector<fs::path> gone;
        std::vector<fs::path> kept;
    };
    const std::vector<Case> cases = {
        {"empty path", {}, {}, {f.cache}},
        {"dot-dot out of the cache", f.cache / "escape" / ".." / ".." / "outside" / "keep.txt", {}, {outside / "keep.txt", outside}},
        {"through a linked directory", f.cache / "via-link" / "keep.txt", {}, {outside / "keep.txt", f.cache / "via-link"}},
        {"outside altogether", outside / "keep.txt", {}, {outside / "keep.txt"}},
        {"a link inside: the link goes, its target stays", f.cache / "withlink" / "link.txt",
         {f.cache / "withlink" / "link.txt", f.cache / "withlink"}, {outside / "keep.txt"}},
        {"directory with another file stays", shared, {shared}, {f.cache / "shared" / "other"}},
        {"missing file, empty directory removed", f.cache / "gone" / "never.bin", {f.cache / "gone"}, {f.cache}},
        {"file directly in the cache; the cache stays", f.cache / "direct.bin", {f.cache / "direct.bin"}, {f.cache}},
        {"the cache itself", f.cache, {}, {f.cache}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto log = f.run(ftl::remove_cached_transfer_file(c.path, f.cache));
        // symlink_status looks at the entry itself. A plain exists() follows links and would
        // report a leftover dangling link as gone.
        for (const auto& p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        for (const auto& p : c.kept) EXPECT_TRUE(fs::exists(p)) << p;
        // Refused paths and a file that is already missing are not to be logged as failed
        // removals.
        EXPECT_EQ(log.find("Failed to remove"), std::string::npos) << log;
    }
    EXPECT_EQ(td_test::read_file(outside / "keep.txt"), "mine");
}

// A pending row expires after 60 seconds without an update, a transferring one after 300, and a
// row exactly at the limit stays. With now at 10'000'000 the pending cutoff is 9'940'000: p61 at
// 9'939'000 is older and expires, p60 sits on the cutoff and does not.
TEST(TimeoutSweep, ExpiresAtTheLimitsStrictly) {
    Fixture f;
    const std::int64_t now = f.clock->now_ms();
    f.repo->insert({
        {"p61", "e", f.cached_file("p61"), FileTransferStatus::Pending, now - 61'000, ""},
        {"p59", "e", {}, FileTransferStatus::Pending, now - 59'000, ""},
        {"p60", "e", {}, FileTransferStatus::Pending, now - 60'000, ""},  // exactly the cutoff
        {"t4m", "e", {}, FileTransferStatus::Transferring, now - 240'000, ""},
        {"t5m1", "e", {}, FileTransferStatus::Transferring, now - 301'000, ""},
        {"done", "e", {}, FileTransferStatus::Completed, 0, ""},
        {"failed", "e", {}, FileTransferStatus::Failed, 0, "earlier"},
    });
    const auto log = f.run(ftl::sweep_once(f.deps(), {}));
    EXPECT_NE(log.find("Timeout sweep found expired in-flight transfers count=2"), std::string::npos) << log;
    // Compared unsorted, so the order in which the expired rows are handled is part of the check.
    // Each state has its own reason text.
    EXPECT_EQ(f.recorder->summary(), (std::vector<std::string>{"p61/e/failed/timeout: no data received within 60 seconds",
                                                               "t5m1/e/failed/timeout: no new chunk received within 5 minutes"}));
    EXPECT_FALSE(fs::exists(f.cache / "p61"));
    for (const char* id : {"p59", "p60", "t4m"}) EXPECT_NE(f.repo->row(id).status, FileTransferStatus::Failed) << id;
    // A row that had already failed keeps its first reason; the sweep must not overwrite it.
    EXPECT_EQ(f.repo->row("failed").reason, "earlier");

    // Two seconds later the 59-second one has crossed the limit.
    f.clock->advance_ms(2'000);
    // Now p59 is 61 seconds old and p60 is 62, so both are past the limit.
    f.run(ftl::sweep_once(f.deps(), {}));
    EXPECT_EQ(f.repo->row("p59").reason, "timeout: no data received within 60 seconds");
    EXPECT_EQ(f.repo->row("p60").status, FileTransferStatus::Failed);
}

// The row must be marked before the file is removed or anyone is told. When the mark is refused,
// the row stays in flight with its file intact, and the next pass finds it again.
TEST(TimeoutSweep, AFailedMarkKeepsTheFileAndIsRetried) {
    Fixture f;
    const std::int64_t now = f.clock->now_ms();
    const auto file = f.cached_file("stuck");
    f.repo->insert({{"stuck", "e", file, FileTransferStatus::Pending, now - 70'000, ""}});
    f.repo->refuse_mark("stuck");
    const auto log = f.run(ftl::sweep_once(f.deps(), {}));
    EXPECT_NE(log.find("Failed to mark expired transfer as failed error="), std::string::npos) << log;
    EXPECT_NE(log.find("disk I/O error"), std::string::npos) << log;
    EXPECT_NE(log.find("transfer_id=stuck"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(file));
    // Clients hear of no failure that the table does not hold.
    EXPECT_TRUE(f.recorder->summary().empty());
    f.repo->accept_marks();
    // The clock has not moved: the refused update left the old time in the row, so it is still
    // expired.
    f.run(ftl::sweep_once(f.deps(), {}));
    EXPECT_FALSE(fs::exists(file));
    // One event over both passes, sent by the one whose mark succeeded.
    EXPECT_EQ(f.recorder->summary().size(), 1u);

    f.repo->break_queries();
    const auto broken = f.run(ftl::sweep_once(f.deps(), {}));
    EXPECT_NE(broken.find("Timeout sweep query failed error="), std::string::npos) << broken;
    EXPECT_NE(broken.find("no such table: file_transfer"), std::string::npos) << broken;
}

// Runs once with the flag set and once with it destroyed. Both must end the sweep, but only a set
// flag logs the shutdown line.
TEST(TimeoutSweep, RunsAtOnceThenEveryPeriodCatchesUpAndEndsOnTheFlag) {
    for (bool drop_flag : {false, true}) {
        SCOPED_TRACE(drop_flag ? "flag dropped" : "flag set");
        Fixture f;
        // Drives the ticks only. The clock that decides expiry stands still here, and the table is
        // empty, so each pass is just one counted query.
        auto mono = std::make_shared<tdlib::async::ManualMonotonicClock>();
        // Held by pointer so that it can be destroyed while the sweep still has its receiver.
        auto flag = std::make_unique<ftl::ShutdownFlag>();
        const auto log = td_test::logged_while([&] {
            auto sweep = ftl::spawn_timeout_sweep(f.runtime.executor(), f.deps(), flag->receiver(),
                                                  ftl::SweepTiming{.clock = mono});
            EXPECT_TRUE(wait_for([&] { return f.repo->list_count() == 1; }));  // the first tick is immediate
            mono->advance(14s);
            // One second short of the 15-second period. The real sleep gives a tick that came too
            // early time to show up in the count.
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(f.repo->list_count(), 1);
            mono->advance(1s);
            EXPECT_TRUE(wait_for([&] { return f.repo->list_count() == 2; }));
            mono->advance(45s);  // three ticks missed: they run back to back
            // The clock goes from 15 to 60 seconds, so the ticks at 30, 45 and 60 are due: 2 + 3 =
            // 5 passes.
            EXPECT_TRUE(wait_for([&] { return f.repo->list_count() == 5; }));
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(f.repo->list_count(), 5);
            if (drop_flag) {
                flag.reset();
            } else {
                flag->set();
            }
            // The monotonic clock is not advanced before this, so the flag itself has to wake the
            // sweep from its wait for the next tick.
            EXPECT_TRUE(wait_for([&] { return sweep.is_finished(); }));
        });
        EXPECT_EQ(log.find("File transfer timeout sweep shutting down") != std::string::npos, !drop_flag) << log;
        // Four more periods: a sweep still alive would add to the count.
        mono->advance(60s);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(f.repo->list_count(), 5);  // no pass after the end, and no spinning
    }
}

// The worker has to finish the startup reconcile before its sweep begins, and cancelling the token
// has to end both the worker and the sweep.
TEST(FileSyncOrchestrator, ReconcilesThenSweepsUntilCancelled) {
    Fixture f;
    f.repo->insert({{"t1", "e1", f.cached_file("t1"), FileTransferStatus::Pending, 1, ""}});
    auto mono = std::make_shared<tdlib::async::ManualMonotonicClock>();
    auto worker = std::make_shared<td_desktop::daemon::workers::FileSyncOrchestratorWorker>(
        f.runtime.executor(), ftl::lifecycle_for(f.deps(), ftl::SweepTiming{.clock = mono}));
    EXPECT_EQ(worker->name(), "file-sync-orchestrator");
    tdlib::async::CancellationToken token;
    const auto log = td_test::logged_while([&] {
        auto run = f.runtime.spawn(worker->start(token));
        EXPECT_TRUE(wait_for([&] { return f.repo->list_count() == 1; }));  // the sweep's first pass
        // No wait is needed here: the sweep has already made its first query, and the reconcile
        // that comes before it has told clients and removed the file.
        EXPECT_EQ(f.recorder->summary().size(), 1u);
        EXPECT_FALSE(fs::exists(f.cache / "t1"));
        token.cancel();
        EXPECT_TRUE(wait_for([&] { return run.is_finished(); }));
        f.runtime.block_on(worker->stop());
        // Leaves time for log lines still on their way from other threads before the capture ends.
        std::this_thread::sleep_for(50ms);
    });
    // Each line is looked for on its own; their order in the log is not checked.
    for (const char* line : {"file sync orchestrator starting", "file sync orchestrator cancelled",
                             "File transfer timeout sweep shutting down", "file sync orchestrator stopped"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // Exactly one call each, the reconcile's first, and each under its own span. The monotonic
    // clock never moves, so there is no second sweep pass.
    EXPECT_EQ(f.repo->seen_spans(),
              (std::vector<std::string>{
                  "fail_orphaned_in_flight: file_transfer.startup_reconcile (td_bootstrap::file_transfer_lifecycle)",
                  "list_expired_in_flight: file_transfer.timeout_sweep (td_bootstrap::file_transfer_lifecycle)"}));
}

}  // namespace tests_file_transfer_lifecycle_test

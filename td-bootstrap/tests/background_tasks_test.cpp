/*
 * Starts the background tasks over a real SQLite database and spool directory and checks what
 * start-up recovery does with the files and rows it finds. A test puts rows and spool files in
 * place, fills the dependencies with both ends of the job queue, runs the start to its end on a
 * runtime, and then follows the tasks through their log messages. The worker's session never
 * becomes ready, so recovered rows stay Staged and can be counted. The captured log is emptied
 * just before a start, so that messages from the set-up are not taken for those of the tasks.
 */
#include "background_tasks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "td_infra/db/pool.hpp"
#include "td_infra/clipboard/spool_scanner.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace tests_background_tasks_test {

namespace {

using namespace td_infra::clipboard;
using namespace std::chrono_literals;

// Waits for a message by polling, 2000 rounds with a pause of 1 ms, so about two seconds at least
// before it gives up. Events taken from the capture are kept in seen; a message that arrives while
// another is awaited is thus still found by a later call with the same vector, whatever order the
// tasks log in.
bool logged(td_test::LogCapture& logs, const std::string& message, std::vector<td_test::CapturedEvent>& seen) {
    for (int i = 0; i < 2000; ++i) {
        auto more = logs.take();
        seen.insert(seen.end(), more.begin(), more.end());
        for (const auto& e : seen)
            if (e.message == message) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Keeps the repository and spool at hand next to the dependencies that share them, so a test can
// prepare and inspect the same objects the tasks work on.
struct Wiring {
    std::shared_ptr<td_bootstrap::background_tasks::BackgroundTaskDeps> deps =
        std::make_shared<td_bootstrap::background_tasks::BackgroundTaskDeps>();
    std::shared_ptr<td_infra::db::repositories::SqliteRepresentationRepository> reps;
    std::shared_ptr<spool_manager::SpoolManager> spool;
};

// The tasks over a real database and spool directory; the session stays locked, so the worker
// takes every id it is sent and leaves the rows Staged.
Wiring wire(const td_test::TempDir& dir, td_infra::db::DbPool pool) {
    Wiring w;
    w.reps = std::make_shared<td_infra::db::repositories::SqliteRepresentationRepository>(pool);
    w.spool = std::make_shared<spool_manager::SpoolManager>(dir / "spool", 1'000'000'000);
    auto cache = std::make_shared<representation_cache::RepresentationCache>(10, 1000);
    // The queue has the capacity named by the constant, so a scan that finds more leftovers
    // completes only if the worker takes jobs while the scan is still sending.
    auto jobs = tdlib::async::mpsc::channel<td_core::RepresentationId>(kBlobWorkerChannelCapacity);
    auto& d = *w.deps;
    d.spool_manager = w.spool;
    d.representation_repository = w.reps;
    d.representation_cache = cache;
    d.blob_worker_tx.emplace(jobs.first);
    d.blob_worker_rx.emplace(std::move(jobs.second));
    // The worker gets the same cache, spool and repository as the scan; with separate instances it
    // would not be working on what the scan recovered.
    d.blob_worker.cache = cache;
    d.blob_worker.spool = w.spool;
    d.blob_worker.representations = w.reps;
    d.blob_worker.clock = std::make_shared<tdlib::async::SystemClock>();
    d.blob_worker.monotonic = tdlib::async::system_monotonic_clock();
    d.blob_worker.session_ready = [] { return false; };
    return w;
}

// More leftovers than the worker's queue holds: the scan still completes, and the temporaries of
// interrupted writes go, their rows Lost unless a spool file under the id survived. A crash during
// one representation's spool write also strands the copy's other one, whose write had not begun
// (no file, no temporary): it is Lost too, and no start after leaves a Staged row without bytes.
TEST(BackgroundTasks, HandsOverManyLeftoversAndDropsInterruptedWrites) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    using td_core::clipboard::PayloadState;
    using Kind = PayloadState::Kind;
    td_test::TempDir dir;
    auto pool = td_infra::db::init_db_pool((dir / "t.db").string()).value();
    tdlib::async::Runtime rt;
    auto w = wire(dir, pool);

    constexpr int kLeftovers = 150;
    std::vector<td_core::clipboard::SnapshotRepresentation> rows;
    auto staged = [](const std::string& id) {
        return td_core::clipboard::SnapshotRepresentation::create(td_core::RepresentationId(id), "image", "image/png", 3,
                                                                 std::nullopt, std::nullopt, Kind::Staged, std::nullopt)
            .value();
    };
    for (int i = 0; i < kLeftovers; ++i) rows.push_back(staged("left-" + std::to_string(i)));
    // The three rows differ in what the spool will hold for them: "interrupted" gets just a
    // temporary, "never-written" gets nothing, and "rewritten" gets a temporary as well as a
    // finished spool file.
    rows.push_back(staged("interrupted"));
    rows.push_back(staged("never-written"));
    rows.push_back(staged("rewritten"));
    td_infra::db::repositories::SqliteClipboardEventRepository events(pool);
    const td_core::clipboard::ClipboardEvent event{td_core::EventId("ev"), 1000, td_core::DeviceId("dev"),
                                                   td_core::clipboard::SnapshotHash(td_core::clipboard::HashBytes{})};
    // All rows belong to one event, which makes "never-written" the other representation of the
    // copy whose write was cut short.
    ASSERT_TRUE(rt.block_on(events.insert_event(event, rows)));
    for (int i = 0; i < kLeftovers; ++i) {
        ASSERT_TRUE(w.spool->write_blocking(td_core::RepresentationId("left-" + std::to_string(i)), td_core::Bytes{1, 2, 3}));
    }
    ASSERT_TRUE(w.spool->write_blocking(td_core::RepresentationId("rewritten"), td_core::Bytes{1, 2, 3}));
    // The temporaries are made by hand, as a crash would leave them: the representation id, a dot
    // and a suffix. An ofstream creates no directories, so the spool writes above must come first.
    // "no-row" has no database row, and its file must go all the same.
    const auto tmp = dir / "spool" / spool_manager::kTempDirName;
    for (const char* name : {"interrupted.0011223344556677", "rewritten.8899aabbccddeeff", "no-row.0011223344556677"}) {
        std::ofstream(tmp / name) << "partial";
    }

    auto registry = std::make_shared<td_desktop::daemon::TaskRegistry>(rt.executor());
    (void)logs->take();
    rt.block_on(td_bootstrap::background_tasks::start_background_tasks(w.deps, registry));
    std::vector<td_test::CapturedEvent> seen;
    // 151 in all: the 150 leftovers and "rewritten", whose finished file survived.
    EXPECT_TRUE(logged(*logs, fmt::format("Recovered {} representations from spool", kLeftovers + 1), seen));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));

    // Reads the row afresh from the database, so the checks see what recovery stored and not the
    // objects built above.
    auto state = [&](const std::string& id) {
        return rt.block_on(w.reps->get_representation_by_id(td_core::RepresentationId(id))).value().value();
    };
    const auto lost = state("interrupted");
    EXPECT_TRUE(lost.payload_state().is(Kind::Lost));
    // The stored error tells a write cut short from other reasons for a loss.
    EXPECT_EQ(lost.last_error(), std::optional<std::string>(spool_scanner::kInterruptedWriteError));
    EXPECT_TRUE(state("never-written").payload_state().is(Kind::Lost));
    // The finished file outweighs the stale temporary: the temporary is removed, yet the row keeps
    // its state.
    EXPECT_TRUE(state("rewritten").payload_state().is(Kind::Staged));
    // This is the last of the leftovers by number, checked to show that a long backlog does not
    // cost a row its state.
    EXPECT_TRUE(state("left-149").payload_state().is(Kind::Staged));
    // Gives up the test's hold on the first registry before a second set of tasks is started on
    // the same directory.
    registry.reset();

    // The next start finds every Staged row with its bytes.
    auto again = wire(dir, pool);
    auto second = std::make_shared<td_desktop::daemon::TaskRegistry>(rt.executor());
    rt.block_on(td_bootstrap::background_tasks::start_background_tasks(again.deps, second));
    auto staged_ids = rt.block_on(again.reps->list_staged_ids()).value();
    // Of the 153 rows inserted two became Lost, which leaves 151. Cache and queue are new in this
    // wiring; only the database and the spool directory carry over.
    EXPECT_EQ(staged_ids.size(), static_cast<std::size_t>(kLeftovers + 1));
    for (const auto& id : staged_ids) EXPECT_TRUE(std::filesystem::exists(again.spool->path_of(id))) << id.str();
    second.reset();
}

// Whatever the spool holds (or lacks), the three tasks are registered, and the janitor's first
// pass runs at once.
TEST(BackgroundTasks, StartScansThenRegistersTheThreeTasks) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    struct Case {
        bool spool_exists;
        std::vector<std::string> expected;
    };
    // Without a spool directory both the scan and the janitor report a failure, but the start goes
    // on and registers its tasks.
    const Case cases[] = {
        {true, {"Spool scan completed; recovered 0 items", "Recovered 0 representations from spool"}},
        {false, {"Spool scan failed; continuing startup", "Spool janitor run failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spool_exists);
        td_test::TempDir dir;
        if (c.spool_exists) std::filesystem::create_directories(dir / "spool");
        auto pool = td_infra::db::init_db_pool((dir / "t.db").string()).value();
        tdlib::async::Runtime rt;
        auto reps = std::make_shared<td_infra::db::repositories::SqliteRepresentationRepository>(pool);
        // Constructing the manager does not create the directory, and the second case depends on
        // that.
        auto spool = std::make_shared<spool_manager::SpoolManager>(dir / "spool", 1'000'000);
        auto cache = std::make_shared<representation_cache::RepresentationCache>(10, 1000);
        auto jobs = tdlib::async::mpsc::channel<td_core::RepresentationId>(100);
        auto requests = tdlib::async::mpsc::channel<td_core::clipboard::SpoolRequest>(100);

        auto deps = std::make_shared<td_bootstrap::background_tasks::BackgroundTaskDeps>();
        deps->spool_manager = spool;
        deps->representation_repository = reps;
        deps->representation_cache = cache;
        deps->blob_worker_tx.emplace(jobs.first);
        deps->blob_worker_rx.emplace(std::move(jobs.second));
        // The receiver moves into the dependencies while the sender stays in the pair; the block
        // below moves that sender into a local whose end closes the queue.
        deps->spool_request_rx.emplace(std::move(requests.second));
        deps->blob_worker.cache = cache;
        deps->blob_worker.spool = spool;
        deps->blob_worker.representations = reps;
        deps->blob_worker.clock = std::make_shared<tdlib::async::SystemClock>();
        deps->blob_worker.monotonic = tdlib::async::system_monotonic_clock();
        deps->blob_worker.session_ready = [] { return false; };
        {
            // The spool request queue has no sender left: its task ends at once.
            auto sender = std::move(requests.first);
        }
        auto registry = std::make_shared<td_desktop::daemon::TaskRegistry>(rt.executor());
        (void)logs->take();
        rt.block_on(td_bootstrap::background_tasks::start_background_tasks(deps, registry));

        std::vector<td_test::CapturedEvent> seen;
        for (const auto& m : c.expected) EXPECT_TRUE(logged(*logs, m, seen)) << m;
        EXPECT_TRUE(logged(*logs, "Blob processing tasks registered with TaskRegistry", seen));
        // This can be logged only once the task has seen its queue closed; with a live sender it
        // would go on waiting.
        EXPECT_TRUE(logged(*logs, "SpoolerTask stopped", seen));
        if (!c.spool_exists) {
            auto failed = std::find_if(seen.begin(), seen.end(),
                                       [](const auto& e) { return e.message == "Spool scan failed; continuing startup"; });
            // ASSERT and not EXPECT, because the iterator is dereferenced next.
            ASSERT_NE(failed, seen.end());
            // A search with rfind from position 0 tests for a prefix, so the system's own reason
            // after the path is left open.
            EXPECT_EQ(failed->field("error").rfind("Failed to read spool dir: " + (dir / "spool").string(), 0), 0u)
                << failed->field("error");
        }
        // Released at the end of each round while the runtime, the database and the directory
        // still exist.
        registry.reset();
    }
}

}  // namespace

}  // namespace tests_background_tasks_test

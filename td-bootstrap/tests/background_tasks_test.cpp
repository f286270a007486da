#include "td_bootstrap/background_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/clipboard_history.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace {

using namespace td_infra::clipboard;
using namespace std::chrono_literals;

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

// Whatever the spool holds (or lacks), the three tasks are registered, and the janitor's first
// pass runs at once.
TEST(BackgroundTasks, StartScansThenRegistersTheThreeTasks) {
    td_test::LogCapture* logs = nullptr;
    try {
        logs = &td_test::log_capture();
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    struct Case {
        bool spool_exists;
        std::vector<std::string> expected;
    };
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
        EXPECT_TRUE(logged(*logs, "SpoolerTask stopped", seen));
        if (!c.spool_exists) {
            auto failed = std::find_if(seen.begin(), seen.end(),
                                       [](const auto& e) { return e.message == "Spool scan failed; continuing startup"; });
            ASSERT_NE(failed, seen.end());
            EXPECT_EQ(failed->field("error").rfind("Failed to read spool dir: " + (dir / "spool").string(), 0), 0u)
                << failed->field("error");
        }
        registry.reset();
    }
}

}  // namespace

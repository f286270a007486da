// Copy → entry stored: one snapshot through the capture pipeline (normaliser, event and entry on
// a real database file, staged bytes to the cache and the spool), for 1 KiB, 16 KiB and 1 MiB of
// text. Reports the time of each run; p95 is among the aggregates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "td_application/clipboard_capture/usecase.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/normalizer.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_platform/clipboard/selection_policy.hpp"
#include "td_test/fixed_device.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace {

using namespace td_core::clipboard;

// The order of the members matters: the pool opens its file inside dir, so dir is built first and
// destroyed last, while the use case at the end goes before everything it was built on.
struct Pipeline {
    td_test::TempDir dir;
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    td_infra::db::DbPool pool = td_infra::db::init_db_pool((dir / "bench.db").string()).value();
    // A bounded channel of 100 ids. No worker runs here, so both ends are kept and the benchmark
    // empties the receiver itself.
    std::pair<td_infra::clipboard::BlobWorkerSender, td_infra::clipboard::BlobWorkerReceiver> worker =
        tdlib::async::mpsc::channel<td_core::RepresentationId>(100);
    std::shared_ptr<td_application::clipboard_capture::CaptureClipboardUseCase> usecase;

    Pipeline() {
        auto config = std::make_shared<ClipboardStorageConfig>();
        // The use case and the spool queue share this one cache, so both see the same staged
        // bytes.
        auto cache = std::make_shared<td_infra::clipboard::representation_cache::RepresentationCache>(
            config->cache_max_entries, config->cache_max_bytes);
        auto reps = std::make_shared<td_infra::db::repositories::SqliteRepresentationRepository>(pool);
        // The directory is made before the manager receives its path.
        std::filesystem::create_directories(dir / "spool");
        auto spool = std::make_shared<td_infra::clipboard::spool_manager::SpoolManager>(dir / "spool",
                                                                                         config->spool_max_bytes);
        usecase = std::make_shared<td_application::clipboard_capture::CaptureClipboardUseCase>(
            td_application::clipboard_capture::CaptureServices{
                std::make_shared<td_infra::db::repositories::SqliteClipboardEntryRepository>(pool),
                std::make_shared<td_infra::db::repositories::SqliteClipboardEventRepository>(pool),
                std::make_shared<td_platform::clipboard::SelectRepresentationPolicyV1>(),
                std::make_shared<td_infra::clipboard::normalizer::ClipboardNormalizer>(config),
                std::make_shared<td_test::FixedDevice>("bench-device"), cache,
                std::make_shared<td_infra::clipboard::durable_spool_queue::DurableSpoolQueue>(spool, worker.first, cache,
                                                                                               reps),
                std::make_shared<tdlib::async::SystemClock>()});
    }
};

void BM_CaptureText(benchmark::State& state) {
    // Built on the first call and shared by the three sizes and their repetitions. The database
    // therefore grows through the run, by 3 × 10 × 20 = 600 captures in all.
    static Pipeline p;
    const auto size = static_cast<std::size_t>(state.range(0));
    std::uint64_t n = 0;
    for (auto _ : state) {
        // Distinct content each time, as real copies are.
        td_core::Bytes bytes(size, 'a');
        auto tag = std::to_string(++n);
        // Overwrites the first letters with the counter: the twelfth text starts "12aaa". It fits,
        // as the smallest size is 1,024 bytes and the counter stops at 20.
        std::copy(tag.begin(), tag.end(), bytes.begin());
        ClipboardSnapshot snap{{ClipboardRepresentation(td_core::RepresentationId(td_core::new_random_id()), "text",
                                                        std::move(bytes), "text/plain")},
                               1};
        auto r = p.rt.block_on(p.usecase->run(std::move(snap), ClipboardChangeOrigin::LocalCapture, std::nullopt));
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            break;
        }
        // Nothing else reads the channel, and 600 captures could fill its 100 places, so it is
        // emptied after each one. try_recv does not wait and ends the loop once nothing is left.
        while (p.worker.second.try_recv()) {
        }
    }
}
// The library passes one value per repetition, the mean of its 20 iterations, and not the single
// captures. With 10 repetitions the index is 0.95 × 9 = 8.55, cut to 8, which is the second
// slowest.
double p95(const std::vector<double>& v) {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[static_cast<std::size_t>(0.95 * static_cast<double>(s.size() - 1))];
}
// The repetitions are what gives p95 its values: with a single one there would be no spread to
// report.
BENCHMARK(BM_CaptureText)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(10)
    ->ComputeStatistics("p95", p95);

}  // namespace

BENCHMARK_MAIN();

// Latency of one history list page (50 and 1000 rows) and the throughput of clearing the history,
// at 10k stored entries, through the use cases over the SQLite repositories.
#include <benchmark/benchmark.h>

#include <memory>

#include <fmt/format.h>

#include "td_application/usecases/clipboard_history/clear_history.hpp"
#include "td_application/usecases/clipboard_history/list_entry_projections.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/clipboard_history.hpp"
#include "td_infra/db/repositories/file_transfer.hpp"
#include "history_fill.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"

namespace {

namespace repos = td_infra::db::repositories;
namespace uc = td_application::usecases::clipboard_history;

struct Db {
    td_test::TempDir dir;
    std::unique_ptr<td_infra::db::DbPool> pool;
};

std::unique_ptr<Db> open_db(std::int64_t entries) {
    auto db = std::make_unique<Db>();
    db->pool = std::make_unique<td_infra::db::DbPool>(td_infra::db::init_db_pool((db->dir / "bench.db").string()).value());
    td_bench::fill_history(*db->pool, entries, "https://a.example/x");
    return db;
}

void BM_ListProjections(benchmark::State& state) {
    static auto db = open_db(10'000);
    const auto& pool = *db->pool;
    uc::ListEntryProjectionsUseCase list(
        std::make_shared<repos::SqliteClipboardEntryRepository>(pool),
        std::make_shared<repos::SqliteClipboardSelectionRepository>(pool),
        std::make_shared<repos::SqliteRepresentationRepository>(pool), std::make_shared<repos::SqliteThumbnailRepository>(pool),
        std::make_shared<repos::SqliteFileTransferRepository>(pool));
    for (auto _ : state) {
        auto page = td_test::run(list.execute(static_cast<std::uint64_t>(state.range(0)), 0));
        if (!page || page->size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("list failed");
            break;
        }
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_ListProjections)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Entries deleted per second: every iteration clears a fresh 10k-entry history.
void BM_ClearHistory(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto db = open_db(10'000);
        const auto& pool = *db->pool;
        auto entries = std::make_shared<repos::SqliteClipboardEntryRepository>(pool);
        uc::ClearHistoryUseCase clear(uc::HistoryDeleteParts{
            std::nullopt, entries, std::make_shared<repos::SqliteClipboardSelectionRepository>(pool),
            std::make_shared<repos::SqliteClipboardEventRepository>(pool),
            std::make_shared<repos::SqliteRepresentationRepository>(pool), nullptr, nullptr});
        state.ResumeTiming();
        auto r = td_test::run(clear.execute());
        if (!r || r->deleted_count != 10'000) {
            state.SkipWithError("clear failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ClearHistory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

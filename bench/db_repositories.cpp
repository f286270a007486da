// Latency of storing one capture (insert_event + save_entry) and of reading one history page
// (list_entries(50)) at 0, 10k and 100k stored entries, through the repositories' async faces.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "history_fill.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"

namespace {

using namespace td_core::clipboard;

struct Db {
    // Declared before the pool so that it is destroyed after it: the directory outlives the
    // connections to the file inside.
    td_test::TempDir dir;
    std::unique_ptr<td_infra::db::DbPool> pool;
    // Kept here and not in the benchmark function, which the library may call several times on the
    // same database; restarting at 0 would repeat ids.
    std::int64_t next = 0;
};

// One database per size, filled once with plain SQL.
Db& db_with(std::int64_t entries) {
    static std::map<std::int64_t, std::unique_ptr<Db>> dbs;
    // A missing size gets an empty slot, which is filled below; later calls return early, so the
    // fill happens before a caller's timed loop and only once.
    auto& slot = dbs[entries];
    if (slot) return *slot;
    slot = std::make_unique<Db>();
    slot->pool = std::make_unique<td_infra::db::DbPool>(
        td_infra::db::init_db_pool((slot->dir / "bench.db").string()).value());
    td_bench::fill_history(*slot->pool, entries);
    return *slot;
}

void BM_InsertEventAndSaveEntry(benchmark::State& state) {
    auto& db = db_with(state.range(0));
    td_infra::db::repositories::SqliteClipboardEventRepository events(*db.pool);
    td_infra::db::repositories::SqliteClipboardEntryRepository entries(*db.pool);
    for (auto _ : state) {
        const auto id = fmt::format("bench-{}", db.next++);
        const auto r = SnapshotRepresentation::create(td_core::RepresentationId("r-" + id), "text", "text/plain", 5,
                                                      td_core::Bytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt,
                                                      PayloadState::Kind::Inline, std::nullopt)
                           .value();
        ClipboardEvent event{td_core::EventId("ev-" + id), 1, td_core::DeviceId("dev"), SnapshotHash{}};
        // `next` was already advanced for the id, so "bench-0" gets 1'000'000'001 here, far above
        // the times 0 to 99,999 that fill_history writes.
        ClipboardEntry entry{td_core::EntryId(id), event.event_id, 1, 1'000'000'000 + db.next, "title", 5};
        ClipboardSelection sel;
        sel.entry_id = entry.entry_id;
        sel.primary_rep_id = sel.preview_rep_id = sel.paste_rep_id = r.id();
        // The event goes first because the entry refers to its id; if that write fails, || skips
        // the entry.
        if (!td_test::run(events.insert_event(event, {r})) || !td_test::run(entries.save_entry(entry, sel))) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_InsertEventAndSaveEntry)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Shares its databases with the insert benchmark, so the argument is the number of filled entries,
// and any entries written by that benchmark come on top.
void BM_ListEntries50(benchmark::State& state) {
    auto& db = db_with(state.range(0));
    td_infra::db::repositories::SqliteClipboardEntryRepository entries(*db.pool);
    for (auto _ : state) {
        auto page = td_test::run(entries.list_entries(50, 0));
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_ListEntries50)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

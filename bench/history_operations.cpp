// The history operations at 10k and 100k stored entries, through the use cases over the SQLite
// repositories behind the encrypting decorators, with inline data and titles stored sealed as the
// daemon stores them: the repository list (50 entries), a projection page of 50 and 1000 (read in
// one storage round, and entry by entry for comparison), deleting one entry, and clearing the
// whole history. Latencies are reported per iteration as p50/p95 counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "history_fill.hpp"
#include "td_application/usecases/clipboard_history/clear_history.hpp"
#include "td_application/usecases/clipboard_history/list_entry_projections.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"
#include "td_infra/db/repositories/file_transfer_repo.hpp"
#include "td_infra/db/repositories/clipboard_history_batch_repo.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/decrypting_history_batch_repo.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace {

namespace repos = td_infra::db::repositories;
namespace security = td_infra::security;
namespace uc = td_application::usecases::clipboard_history;

// The daemon's storage stack over one database.
struct Stack {
    // The body runs after the member initialisers below, so the cipher is built from the session
    // before the key is set. Nothing may be sealed until the constructor has finished.
    explicit Stack(const td_infra::db::DbPool& pool) : pool(pool) {
        session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{7}));
    }
    // Members are initialised in the order declared, and the later ones use `pool`, `session` and
    // `cipher` in their initialisers. Moving one of these three below its users would make them
    // read a member that does not exist yet.
    td_infra::db::DbPool pool;
    security::session::EncryptionSession session;
    // One cipher is shared by the four decorators below and by the seal callback in fresh_db, so
    // the filled rows are sealed under the same key that the decorators read them with.
    std::shared_ptr<security::blob_cipher_adapter::BlobCipherAdapter> cipher =
        std::make_shared<security::blob_cipher_adapter::BlobCipherAdapter>(session);
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries =
        std::make_shared<security::encrypting_entry_repository::EncryptingEntryRepository>(
            std::make_shared<repos::SqliteClipboardEntryRepository>(pool), cipher);
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> reps =
        std::make_shared<security::decrypting_representation_repo::DecryptingRepresentationRepository>(
            std::make_shared<repos::SqliteRepresentationRepository>(pool), cipher);
    std::shared_ptr<td_core::ports::ClipboardEventWriterPort> events =
        std::make_shared<security::encrypting_clipboard_event_writer::EncryptingClipboardEventWriter>(
            std::make_shared<repos::SqliteClipboardEventRepository>(pool), cipher);
    std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> batches =
        std::make_shared<security::decrypting_history_batch_repo::DecryptingHistoryBatchRepository>(
            std::make_shared<repos::SqliteClipboardHistoryBatchRepository>(pool), cipher);

    // The flag changes only the last argument: without the batch port the use case has to read
    // through the single-row ports, which is what the entry-by-entry benchmark measures.
    uc::ListEntryProjectionsUseCase list(bool one_round) const {
        return uc::ListEntryProjectionsUseCase(entries, std::make_shared<repos::SqliteClipboardSelectionRepository>(pool),
                                               reps, std::make_shared<repos::SqliteThumbnailRepository>(pool),
                                               std::make_shared<repos::SqliteFileTransferRepository>(pool),
                                               one_round ? batches : nullptr);
    }
    // The parts are matched by position, so the nulls hold places and must keep their order; the
    // batch port comes last.
    uc::HistoryDeleteParts delete_parts() const {
        return {std::nullopt, entries, std::make_shared<repos::SqliteClipboardSelectionRepository>(pool), events,
                reps,         nullptr, nullptr,
                nullptr,      batches};
    }
};

// Destruction runs from the bottom up: the stack, then the pool, then the directory holding the
// database file.
struct Db {
    td_test::TempDir dir;
    std::unique_ptr<td_infra::db::DbPool> pool;
    std::unique_ptr<Stack> stack;
};

std::unique_ptr<Db> fresh_db(std::int64_t entries) {
    auto db = std::make_unique<Db>();
    db->pool = std::make_unique<td_infra::db::DbPool>(td_infra::db::init_db_pool((db->dir / "bench.db").string()).value());
    // The stack must exist before the fill, because the seal callback borrows its cipher.
    db->stack = std::make_unique<Stack>(*db->pool);
    const auto& cipher = *db->stack->cipher;
    // fill_history passes the associated data first, while encrypt_now takes the plain text first,
    // hence the swapped arguments. Capturing by reference is enough because the callback is used
    // only during this call.
    td_bench::fill_history(*db->pool, entries, "https://a.example/x", [&](std::string_view aad, std::string_view plain) {
        auto sealed = cipher.encrypt_now(tdlib::crypto::as_bytes(plain), tdlib::crypto::as_bytes(aad)).value();
        // Copied by range, so a zero byte in the sealed data does not cut the string short.
        return std::string(sealed.begin(), sealed.end());
    });
    return db;
}

// One filled database per size, shared by the reading benchmarks.
Db& db_with(std::int64_t entries) {
    // Lives until the program ends, so changes made by one benchmark, such as the deletions in
    // BM_DeleteOne, are seen by those that run later at the same size.
    static std::map<std::int64_t, std::unique_ptr<Db>> dbs;
    auto& slot = dbs[entries];
    if (!slot) slot = fresh_db(entries);
    return *slot;
}

// Times each iteration of `body` and reports the median and the 95th percentile.
template <class Body>
void timed(benchmark::State& state, Body body) {
    // One sample per iteration in microseconds, kept whole because percentiles cannot be worked
    // out from a running total.
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // A failed operation leaves at once, so such a run reports the error and no percentiles.
        if (!body()) {
            state.SkipWithError("operation failed");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // With no samples, size() - 1 would wrap around and the lookup below would read past the end.
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // Takes the sample at index q * size, rounded down, without interpolation: 200 samples give
    // us[100] for p50 and us[190] for p95. The min keeps the index inside the vector, even for q =
    // 1.
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p95_us"] = at(0.95);
}

void BM_RepositoryList(benchmark::State& state) {
    const auto& stack = *db_with(state.range(0)).stack;
    timed(state, [&] {
        auto page = td_test::run(stack.entries->list_entries(50, 0));
        // A short page counts as a failure, so the timing always stands for 50 entries read and
        // decoded.
        return page && page->size() == 50;
    });
}
BENCHMARK(BM_RepositoryList)->ArgName("entries")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void projection_page(benchmark::State& state, bool one_round) {
    const auto& stack = *db_with(state.range(0)).stack;
    // Built once outside the timed body, so constructing the repositories is not part of the
    // latency.
    auto list = stack.list(one_round);
    const auto limit = static_cast<std::uint64_t>(state.range(1));
    timed(state, [&] {
        auto page = td_test::run(list.execute(limit, 0));
        return page && page->size() == limit;
    });
}

void BM_ProjectionPage(benchmark::State& state) { projection_page(state, true); }
// The product gives four runs: each history size with a page of 50 and with one of 1000. Both
// limits are below the smaller size, so a full page can be demanded.
BENCHMARK(BM_ProjectionPage)
    ->ArgNames({"entries", "limit"})
    ->ArgsProduct({{10'000, 100'000}, {50, 1000}})
    ->Unit(benchmark::kMicrosecond);

// The same page read entry by entry through the single-row ports.
void BM_ProjectionPageEntryByEntry(benchmark::State& state) { projection_page(state, false); }
BENCHMARK(BM_ProjectionPageEntryByEntry)
    ->ArgNames({"entries", "limit"})
    ->ArgsProduct({{10'000, 100'000}, {50, 1000}})
    ->Unit(benchmark::kMicrosecond);

// Deletes the newest entry each iteration.
void BM_DeleteOne(benchmark::State& state) {
    const auto& stack = *db_with(state.range(0)).stack;
    uc::DeleteClipboardEntryUseCase del(stack.delete_parts());
    timed(state, [&] {
        // The lookup is inside the timed body, so each latency covers listing one entry as well as
        // deleting it.
        auto newest = td_test::run(stack.entries->list_entries(1, 0));
        if (!newest || newest->empty()) return false;
        return td_test::run(del.execute(newest->front().entry_id.str())).has_value();
    });
}
// The count is fixed because each iteration uses up an entry: 200 deletions take a history of
// 10,000 down to 9,800, still close to the size in the label.
BENCHMARK(BM_DeleteOne)->ArgName("entries")->Arg(10'000)->Arg(100'000)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Clears a freshly filled history; items per second are entries deleted per second.
void BM_Clear(benchmark::State& state) {
    // Uses fresh_db and not db_with, since clearing a shared database would leave the other
    // benchmarks with nothing to read.
    const auto entries = state.range(0);
    for (auto _ : state) {
        // Filling and sealing the rows is set-up work and stays outside the measured time.
        state.PauseTiming();
        auto db = fresh_db(entries);
        uc::ClearHistoryUseCase clear(db->stack->delete_parts());
        state.ResumeTiming();
        auto r = td_test::run(clear.execute());
        // The count must match exactly, so a clear that leaves entries behind is reported as an
        // error and not as a fast run.
        if (!r || r->deleted_count != static_cast<std::uint64_t>(entries)) {
            state.SkipWithError("clear failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
// A single iteration, because every further one would have to fill another whole database first.
BENCHMARK(BM_Clear)->ArgName("entries")->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

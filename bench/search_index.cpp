// Indexing one entry into the search index on a real database file (the daemon's pool, WAL): the
// document and postings of a 1000-character text, made once by the pipeline, stored under a new
// entry id per call, preview sealing included. Reports the p50 and p95 of single calls, and the
// database bytes per entry once all calls are stored.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "search_text.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/search/pipeline.hpp"
#include "td_infra/search/sqlite_index.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/session.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"

namespace {

void BM_SearchIndexEntry1000Chars(benchmark::State& state) {
    td_test::TempDir dir;
    auto pool = td_infra::db::init_db_pool((dir.path() / "tandrel.db").string());
    if (!pool) {
        state.SkipWithError(pool.error().c_str());
        return;
    }
    td_infra::security::session::EncryptionSession session;
    std::array<std::uint8_t, 32> master{};
    master.fill(3);
    session.set_master_key(td_core::MasterKey(master));
    auto cipher = std::make_shared<td_infra::security::blob_cipher_adapter::BlobCipherAdapter>(session);
    td_infra::search::sqlite_index::SqliteSearchIndex index(
        *pool, std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(), nullptr, cipher);

    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const auto run_pieces = static_cast<std::size_t>(state.range(0));
    const auto built = td_infra::search::pipeline::SearchPipeline(td_infra::search::pipeline::system_wall_clock_ms, run_pieces)
                           .build_entry(td_bench::thousand_char_text(), key);
    if (!built) {
        state.SkipWithError("pipeline failed");
        return;
    }

    std::vector<double> us;
    std::size_t n = 0;
    std::string failure;
    auto loop = [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            state.PauseTiming();
            auto entry = *built;
            const td_core::EntryId id("entry-" + std::to_string(n++));
            entry.document.entry_id = id;
            for (auto& p : entry.postings) p.entry_id = id;
            state.ResumeTiming();
            const auto t0 = std::chrono::steady_clock::now();
            auto r = co_await index.index_entry(entry.document, entry.postings);
            const auto t1 = std::chrono::steady_clock::now();
            if (!r) failure = r.error().to_string();
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    };
    td_test::run(loop());
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
    state.counters["postings"] = static_cast<double>(built->postings.size());
    if (auto conn = pool->get()) {
        auto s = (*conn)->prepare("SELECT (p.page_count - l.freelist_count) * z.page_size FROM pragma_page_count p, "
                                  "pragma_freelist_count l, pragma_page_size z");
        if (s && s->step().value_or(false))
            state.counters["bytes_per_entry"] = static_cast<double>(s->get_i64(0).value_or(0)) / static_cast<double>(n);
    }
}
// Without the runs of compound words' pieces (0), as the previous version indexed, and with them.
BENCHMARK(BM_SearchIndexEntry1000Chars)
    ->Arg(0)
    ->Arg(td_infra::search::tokenizer::kRunPieces)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();

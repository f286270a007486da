#pragma once
// Single index calls on a real database file (the daemon's pool, WAL): one built entry stored under a
// new entry id per benchmark iteration, preview sealing included. Shared by the benchmarks that
// price what one entry costs the index.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "td_infra/db/pool.hpp"
#include "td_infra/search/pipeline.hpp"
#include "td_infra/search/sqlite_index.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/session.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"

namespace td_bench {

// Builds `content` once through the pipeline (runs of up to `run_pieces` adjacent words), then times
// one index call per iteration. Sets the counters postings and bytes_per_entry (database pages in
// use once all calls are stored); returns the call times in microseconds, sorted, or nothing when
// the benchmark was skipped with an error.
inline std::vector<double> time_index_calls(benchmark::State& state, const td_core::SearchableContent& content,
                                            std::size_t run_pieces) {
    td_test::TempDir dir;
    auto pool = td_infra::db::init_db_pool((dir.path() / "tandrel.db").string());
    if (!pool) {
        state.SkipWithError(pool.error().c_str());
        return {};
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
    const auto built =
        td_infra::search::pipeline::SearchPipeline(td_infra::search::pipeline::system_wall_clock_ms, run_pieces).build_entry(content, key);
    if (!built) {
        state.SkipWithError("pipeline failed");
        return {};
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
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return {};
    }
    std::sort(us.begin(), us.end());
    state.counters["postings"] = static_cast<double>(built->postings.size());
    if (auto conn = pool->get()) {
        auto s = (*conn)->prepare("SELECT (p.page_count - l.freelist_count) * z.page_size FROM pragma_page_count p, "
                                  "pragma_freelist_count l, pragma_page_size z");
        if (s && s->step().value_or(false))
            state.counters["bytes_per_entry"] = static_cast<double>(s->get_i64(0).value_or(0)) / static_cast<double>(n);
    }
    return us;
}

}  // namespace td_bench

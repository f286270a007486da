// What one entry costs the search index, by the kind of text copied: a list of paths, a list of
// links, a stack trace and prose, each about 1000 characters, indexed without the runs of adjacent
// words (0) and with runs of up to 2, 3 and 4 of them, on a real database file (the daemon's pool,
// WAL).
// Reports the postings of the entry, the database bytes per entry once all calls are stored, and
// the p50 of single index calls.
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

enum Kind { kPaths, kUrls, kStackTrace, kProse };

// Lines made of the parts below by a fixed pattern, up to 1000 characters.
std::string lines_of(const std::vector<std::string>& heads, const std::vector<std::string>& mids,
                     const std::vector<std::string>& tails, const char* between) {
    std::string out;
    for (std::size_t i = 0;; ++i) {
        std::string line = heads[i % heads.size()] + mids[(i * 3) % mids.size()] + between + mids[(i * 5 + 1) % mids.size()] +
                           tails[(i * 7) % tails.size()] + "\n";
        if (out.size() + line.size() > 1000) break;
        out += line;
    }
    return out;
}

td_core::SearchableContent content_of(Kind kind) {
    auto c = td_bench::thousand_char_text();
    switch (kind) {
        case kPaths:
            c.text = lines_of({"/home/me/projects/", "/usr/local/lib/", "/var/log/", "~/src/"},
                              {"widget-tools", "acme-core", "report_2026", "python3.11", "node_modules", "build-x86_64",
                               "docs", "site-packages", "tandrel", "assets"},
                              {"/main.rs", "/index.ts", "/README.md", "/config.yaml", "/syslog.1", "/__init__.py"}, "/src/");
            break;
        case kUrls:
            c.text = lines_of({"https://github.com/", "https://docs.example.org/", "http://shop.acme.co.uk/", "https://en.wikipedia.org/wiki/"},
                              {"acme", "widget-tools", "search", "red-shoes", "Unicode_equivalence", "v2", "api", "issues",
                               "pull", "release-notes"},
                              {"?tab=readme#install", "?q=red-shoes&page=2", "/blob/main/README.md", "#section-3",
                               "?utm_source=mail", ""}, "/");
            break;
        case kStackTrace:
            c.text = lines_of({"  at com.acme.widget.", "  at org.example.server.", "  File \"/usr/lib/python3/", "  at io.tandrel."},
                              {"Server", "RequestHandler", "handleRequest", "dispatch", "ThreadPoolExecutor", "runWorker",
                               "parse_config", "SearchIndex", "lambda$0", "invoke"},
                              {"(Server.java:123)", "(Native Method)", ".py\", line 88", "(Unknown Source)", "(Handler.kt:42)",
                               ".java:7)"}, ".");
            break;
        case kProse: break;
    }
    return c;
}

void BM_SearchEntryCost(benchmark::State& state) {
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
    const auto kind = static_cast<Kind>(state.range(0));
    const auto run_pieces = static_cast<std::size_t>(state.range(1));
    const auto built = td_infra::search::pipeline::SearchPipeline(td_infra::search::pipeline::system_wall_clock_ms, run_pieces)
                           .build_entry(content_of(kind), key);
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
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            if (!r) failure = r.error().to_string();
        }
    };
    td_test::run(loop());
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["postings"] = static_cast<double>(built->postings.size());
    if (auto conn = pool->get()) {
        auto s = (*conn)->prepare("SELECT (p.page_count - l.freelist_count) * z.page_size FROM pragma_page_count p, "
                                  "pragma_freelist_count l, pragma_page_size z");
        if (s && s->step().value_or(false))
            state.counters["bytes_per_entry"] = static_cast<double>(s->get_i64(0).value_or(0)) / static_cast<double>(n);
    }
}

void kinds(benchmark::internal::Benchmark* b) {
    for (int kind : {kPaths, kUrls, kStackTrace, kProse})
        for (int runs : {0, 2, 3, 4}) b->Args({kind, runs});
    b->ArgNames({"kind", "runs"});
}
BENCHMARK(BM_SearchEntryCost)->Apply(kinds)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();

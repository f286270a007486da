// What one entry costs the search index, by the kind of text copied: a list of paths, a list of
// links, a stack trace and prose, each about 1000 characters, indexed without the runs of adjacent
// words (0) and with runs of up to 2, 3 and 4 of them, on a real database file (the daemon's pool,
// WAL).
// Reports the postings of the entry, the database bytes per entry once all calls are stored, and
// the p50 of single index calls.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "index_calls.hpp"
#include "search_text.hpp"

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
    const auto kind = static_cast<Kind>(state.range(0));
    const auto us = td_bench::time_index_calls(state, content_of(kind), static_cast<std::size_t>(state.range(1)));
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
}

void kinds(benchmark::internal::Benchmark* b) {
    for (int kind : {kPaths, kUrls, kStackTrace, kProse})
        for (int runs : {0, 2, 3, 4}) b->Args({kind, runs});
    b->ArgNames({"kind", "runs"});
}
BENCHMARK(BM_SearchEntryCost)->Apply(kinds)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();

// The search text pipeline on a 1000-character text under a fixed key: terms, tags, document and
// postings of one entry, with the p50 and p95 of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "td_infra/search/pipeline.hpp"

namespace {

td_core::SearchableContent thousand_char_text() {
    // Mixed prose: words, camel case, compounds, numbers, some accented and CJK characters.
    const std::string words[] = {"The",      "quarterly", "report-final.pdf", "shows",  "parseHTMLDocument",
                                 "growth",   "of",        "12.5%",            "café",   "東京タワー",
                                 "meeting",  "notes",     "user_id",          "résumé", "https://example.com/a"};
    // Mostly distinct words, as prose has: syllables combined by a fixed pattern.
    const char* syllables[] = {"ka", "lo", "mer", "tis", "van", "qu", "dre", "sol", "nix", "por", "ble"};
    std::string text;
    for (std::size_t i = 0; text.size() < 1100; ++i) {
        if (i % 5 == 4) {
            text += words[(i / 5) % std::size(words)] + " ";
            continue;
        }
        text += std::string(syllables[i % 11]) + syllables[(i * 7 + 3) % 11] + syllables[(i / 11) % 11] + " ";
    }
    td_core::SearchableContent c;
    c.entry_id = td_core::EntryId("entry");
    c.event_id = td_core::EventId("event");
    c.mime_type = "text/plain";
    // Exactly 1000 characters.
    std::string cut;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < 1000; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
        cut += text[i];
        while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) cut += text[++i];
    }
    c.text = cut;
    return c;
}

void BM_SearchBuildEntry1000Chars(benchmark::State& state) {
    const td_infra::search::pipeline::SearchPipeline pipeline;
    const auto content = thousand_char_text();
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<double> us;
    std::size_t postings = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto entry = pipeline.build_entry(content, key);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(entry);
        postings = entry->postings.size();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
    state.counters["postings"] = static_cast<double>(postings);
}
BENCHMARK(BM_SearchBuildEntry1000Chars)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

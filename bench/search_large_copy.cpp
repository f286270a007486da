// What one large copy costs search: a link list of one line (a data: URL such as a page's copy
// handler can set), a text, a list of local files and a list of links of a thousand characters
// each, each of a few sizes, read from its bytes through the projection and the pipeline (build_ms,
// build_ns_per_byte) and stored in one index call on a real database file (p50_us), with the
// postings and database bytes it takes. Indexing is
// linear in a copy's size when build_ns_per_byte stays flat as the copy grows, and postings and
// bytes_per_entry grow no faster than the copy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index_calls.hpp"
#include "td_application/facade/search/projection.hpp"

namespace {

enum Kind { kOneLineLinkList, kText, kFileList, kLongLinks };

// Bytes shaped like what users copy, made by a fixed pattern.
std::string bytes_of(Kind kind, std::int64_t size) {
    std::string out;
    switch (kind) {
        case kOneLineLinkList: {
            static constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            out = "data:text/plain;base64,";
            for (std::size_t i = 0; static_cast<std::int64_t>(out.size()) < size; ++i)
                out += kBase64[(i * 7919 + i / 64) % kBase64.size()];
            out += "\r\n";
            break;
        }
        case kText:
            for (std::size_t i = 0; static_cast<std::int64_t>(out.size()) < size; ++i)
                out += fmt::format("The quarterly report {} lists widget-tools sales and notes from meeting {}. ", i % 97, i);
            break;
        case kLongLinks:  // `size` links of a thousand characters each
            for (std::int64_t i = 0; i < size; ++i) {
                std::string link = fmt::format("https://host{}.example/", i);
                for (std::size_t j = 0; link.size() < 1000; ++j) link += "abcdefghijklmnopqrstuvwxyz0123456789-./"[(i * 31 + j * 7919 + j / 39) % 39];
                out += link + "\r\n";
            }
            break;
        case kFileList:
            for (std::int64_t i = 0; i < size; ++i)
                out += fmt::format("file:///home/me/projects/acme-{}/src/module_{}/report-{}.final.pdf\r\n", i % 50, i % 400, i);
            break;
    }
    return out;
}

void BM_SearchLargeCopy(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const std::string bytes = bytes_of(kind, state.range(1));
    const td_core::RepresentationId id("r0");
    const std::optional<std::string> mime = kind == kText ? "text/plain" : "text/uri-list";
    const std::vector<td_application::facade::search::projection::RepresentationContent> reps = {
        {id, mime, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())}};
    td_core::clipboard::ClipboardEntry entry;
    entry.entry_id = td_core::EntryId("entry");
    entry.event_id = td_core::EventId("event");

    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    const auto t0 = std::chrono::steady_clock::now();
    const auto content = td_application::facade::search::projection::build_searchable_content(entry, id, reps);
    if (!content) {
        state.SkipWithError("nothing to index");
        return;
    }
    const auto built = td_infra::search::pipeline::SearchPipeline().build_entry(*content, key);
    const auto t1 = std::chrono::steady_clock::now();
    if (!built) {
        state.SkipWithError("pipeline failed");
        return;
    }
    const double build_ns = std::chrono::duration<double, std::nano>(t1 - t0).count();

    const auto us = td_bench::time_index_calls(state, *content, td_infra::search::tokenizer::kRunPieces);
    if (us.empty()) return;
    state.counters["copy_bytes"] = static_cast<double>(bytes.size());
    state.counters["build_ms"] = build_ns / 1e6;
    state.counters["build_ns_per_byte"] = build_ns / static_cast<double>(bytes.size());
    state.counters["p50_us"] = us[us.size() / 2];
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {125'000, 250'000, 500'000}) b->Args({kOneLineLinkList, n});
    for (std::int64_t n : {262'144, 524'288, 1'048'576}) b->Args({kText, n});
    for (std::int64_t n : {12'500, 25'000, 50'000}) b->Args({kFileList, n});
    for (std::int64_t n : {500, 1'000, 2'000}) b->Args({kLongLinks, n});
    b->ArgNames({"kind", "size"});
}
BENCHMARK(BM_SearchLargeCopy)->Apply(sizes)->Unit(benchmark::kMicrosecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

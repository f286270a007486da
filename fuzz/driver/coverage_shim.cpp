// Coverage feedback for libFuzzer from g++'s instrumentation. g++ has no edge-coverage mode that
// libFuzzer reads, but every component of the fuzz build is compiled with
// -fsanitize-coverage=trace-pc, which calls __sanitizer_cov_trace_pc at the start of each basic
// block. Here each call bumps a counter picked by a hash of its return address, in the section
// libFuzzer scans after every input as extra counters (it clears them before each input, and
// treats each counter's hit-count bucket as a feature). libFuzzer's own runtime defines this hook
// as a stub that aborts, so the fuzz build links a copy of it with that symbol made weak.
//
// g++'s trace-cmp also emits float and double comparison hooks, which libFuzzer does not define.
// This file is compiled without coverage instrumentation.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr unsigned kSlotBits = 18;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

// Blocks reached by any input of the run, for the figure printed at exit.
std::uint64_t g_seen[kSlots / 64];

}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t td_fuzz_block_counters[kSlots];

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    // Fibonacci hashing: nearby call sites land far apart, so few blocks share a counter.
    const std::size_t slot = static_cast<std::size_t>((pc * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
    std::uint8_t& c = td_fuzz_block_counters[slot];
    if (c != 0xff) ++c;  // saturate, so a hot loop never wraps to "not reached"
    g_seen[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

namespace {

__attribute__((no_sanitize_coverage)) void report_blocks() {
    std::size_t n = 0;
    for (std::uint64_t w : g_seen) n += static_cast<std::size_t>(std::popcount(w));
    std::fprintf(stderr, "coverage shim: %zu instrumented blocks reached (of %zu hash slots)\n", n, kSlots);
}

__attribute__((constructor, no_sanitize_coverage)) void register_report() { std::atexit(report_blocks); }

}  // namespace

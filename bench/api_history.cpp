// The history routes through real HTTP over keep-alive on loopback, on a real database file with
// the daemon's storage stack (sealed rows, encrypted blob files): a list page of 50 at offset 0
// and 50000 and one of 1000 over 100k entries, the statistics over 10k, clearing 10k, and one
// 100 MB blob download with the process's resident-memory growth. Each prints its figures beside
// its target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "history_fill.hpp"
#include "td_test/history_api.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_webserver/api/blob.hpp"
#include "td_webserver/api/clipboard.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace {

using td_test::http::Client;

// The members are destroyed in reverse order of declaration, so the directory goes last, after the
// storage that keeps its database file in it.
struct Api {
    td_test::TempDir dir;
    td_test::HistoryApi h{dir.path()};
    std::unique_ptr<td_test::http::Served> served;

    Api() {
        using namespace td_webserver::api;
        auto state = DaemonApiState::create("bench", h.app, td_webserver::security::SecurityState::create().value());
        auto r = clipboard::router(state);
        r.merge(blob::router(state));
        // Half the CPUs serve and the rest are left to the client: 8 CPUs give 4 threads. The
        // floor of 2 also covers hardware_concurrency() answering 0.
        served = std::make_unique<td_test::http::Served>(std::move(r).into_handler(),
                                                         std::max(2u, std::thread::hardware_concurrency() / 2));
    }
    // The server goes first, while the storage its handlers use still exists.
    ~Api() { served.reset(); }

    // Writes the rows through the pool and not through the routes. The first callback makes the
    // text of entry i, the second seals it with the store's own cipher, so that the routes can
    // open the rows as they would real ones.
    void fill(std::int64_t entries) {
        td_bench::fill_history(
            h.pool, entries, [](std::int64_t i) { return fmt::format("history text number {} with a few words", i); },
            [this](std::string_view aad, std::string_view plain) {
                // The associated data is not stored in the sealed bytes but is authenticated with
                // them, so a row opens only with the same aad it was sealed with.
                auto sealed = h.cipher->encrypt_now(tdlib::crypto::as_bytes(plain), tdlib::crypto::as_bytes(aad)).value();
                return std::string(sealed.begin(), sealed.end());
            });
    }
    // SQLite keeps its write-ahead log beside the database under the name plus "-wal". The log may
    // not exist yet, and the error_code overload turns that into 0 instead of an exception.
    std::uintmax_t wal_bytes() const {
        std::error_code ec;
        const auto n = std::filesystem::file_size(dir / "history.db-wal", ec);
        return ec ? 0 : n;
    }
};

// One filled database per size, shared by the reading benchmarks.
Api& api_with(std::int64_t entries) {
    // Lives until the process exits. The library may call a benchmark function several times while
    // it looks for an iteration count, and the 100,000 rows are still written once.
    static std::map<std::int64_t, std::unique_ptr<Api>> apis;
    auto& slot = apis[entries];
    if (!slot) {
        slot = std::make_unique<Api>();
        slot->fill(entries);
    }
    return *slot;
}

// Takes the samples by value because it sorts them. They come in microseconds and leave as
// milliseconds.
void report(benchmark::State& state, std::vector<double> us, const std::string& target) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // With 200 samples, q = 0.95 reads index 190. The min keeps q = 1 on the last sample instead
    // of one past it.
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
    state.counters["p50_ms"] = at(0.50) / 1000;
    state.counters["p95_ms"] = at(0.95) / 1000;
    state.SetLabel(target);
}

// Times each GET of `target` on one keep-alive connection.
void timed_gets(benchmark::State& state, Api& api, const std::string& target, std::size_t expect_records,
                const std::string& goal) {
    // Connected before the loop, so no sample includes the TCP handshake.
    Client c(api.served->port);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = c.send("GET", target);
        const auto t1 = std::chrono::steady_clock::now();
        // Counts opening braces and takes off the one of the enclosing object: 50 flat records
        // give 51 braces. This holds because the filled texts contain no brace. A body without one
        // wraps to the largest size_t and so fails the check below.
        const auto records = static_cast<std::size_t>(std::count(res.body().begin(), res.body().end(), '{')) - 1;
        // An expect_records of 0 turns the count check off and leaves the status check.
        if (res.result_int() != 200 || (expect_records && records != expect_records)) {
            state.SkipWithError(("unexpected answer: " + res.body().substr(0, 200)).c_str());
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    report(state, std::move(us), goal);
}

void BM_ListEntries(benchmark::State& state) {
    auto& api = api_with(100'000);
    const auto limit = state.range(0), offset = state.range(1);
    const std::string goal = limit == 1000 ? "reported" : offset == 0 ? "target p95 < 5 ms" : "target p95 < 10 ms";
    // The page must come back full: a limit of 50 at offset 50,000 still has 50,000 entries ahead
    // of it, so fewer than 50 records is an error.
    timed_gets(state, api, fmt::format("/clipboard/entries?limit={}&offset={}", limit, offset),
               static_cast<std::size_t>(limit), goal);
}
BENCHMARK(BM_ListEntries)
    ->ArgNames({"limit", "offset"})
    ->Args({50, 0})
    ->Args({50, 50'000})
    ->Args({1000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Stats(benchmark::State& state) {
    timed_gets(state, api_with(10'000), "/clipboard/stats", 1, "target p95 < 200 ms");
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond)->UseRealTime();

// Clearing uses up its data, so each iteration fills a database of its own while the timer is
// paused, and only the POST runs on the clock.
void BM_Clear10k(benchmark::State& state) {
    std::vector<double> seconds;
    std::uintmax_t wal_growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto api = std::make_unique<Api>();
        api->fill(10'000);
        // Taken after the fill, whose own writes may have left a log behind, so that the growth
        // below is that of the clear.
        const auto wal_before = api->wal_bytes();
        Client c(api->served->port);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto res = c.send("POST", "/clipboard/entries/clear");
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        // The status alone would not show that the whole history went, so the answer must name all
        // 10,000 entries.
        if (res.body().find(R"("deletedCount":10000)") == std::string::npos) {
            state.SkipWithError(("unexpected answer: " + res.body().substr(0, 200)).c_str());
            return;
        }
        seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        // The min keeps the unsigned subtraction from wrapping when the log has shrunk: 2 MiB
        // before and 10 after count as 8, while 8 before and 2 after count as 0.
        wal_growth = std::max(wal_growth, api->wal_bytes() - std::min(wal_before, api->wal_bytes()));
        api.reset();  // the database goes with it
        state.ResumeTiming();
    }
    // There is at least one element here, since a failed iteration returns before this line.
    state.counters["seconds"] = *std::max_element(seconds.begin(), seconds.end());
    state.counters["ms_per_entry"] = state.counters["seconds"] * 1000 / 10'000;
    state.counters["wal_growth_MiB"] = static_cast<double>(wal_growth) / (1 << 20);
    state.SetLabel("target < 20 s (2 ms an entry)");
}
BENCHMARK(BM_Clear10k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Resident-set figures of this process in kB ("VmRSS", "VmHWM").
std::int64_t proc_status_kb(const std::string& key) {
    // A line looks like "VmRSS:   1234 kB". stoll skips the blanks after the colon and stops at
    // the unit. The answer is -1 when no line has the key.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
    return -1;
}

// Reads one answer, keeping only its length: the client adds nothing to the resident set.
std::uint64_t read_discarding(Client& c) {
    // Holds the header and whatever part of the body arrived in the same reads.
    std::string head;
    std::vector<char> buf(1 << 20);
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        const auto n = c.read_some(buf.data(), buf.size());
        head.append(buf.data(), n);
        header_end = head.find("\r\n\r\n");
    }
    const auto at = head.find("Content-Length: ");
    // The field name with its colon and space is 16 characters long, and stoull stops at the
    // line's end.
    const std::uint64_t length = std::stoull(head.substr(at + 16));
    // Body bytes already read: a header ending at 150 in a head of 1,154 bytes leaves 1,000 after
    // the 4 bytes of the blank line.
    std::uint64_t got = head.size() - header_end - 4;
    while (got < length) got += c.read_some(buf.data(), buf.size());
    return length;
}

void BM_Blob100MB(benchmark::State& state) {
    constexpr std::size_t kSize = 100'000'000;
    double best_mbps = 0, worst_ratio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto api = std::make_unique<Api>();
        {
            // The inner block frees this plain copy before the resident set is measured.
            std::string bytes(kSize, '\0');
            std::mt19937_64 rng(42);
            // kSize is a multiple of 8, so the 12,500,000 words fill the buffer to its end. The
            // fixed seed gives the same bytes in each iteration.
            for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
                const auto v = rng();
                std::memcpy(bytes.data() + i, &v, 8);
            }
            api->h.put_blob("big", bytes);
        }
        // The route finds the blob by the id "big", so the entry's representation has to carry the
        // id used for put_blob.
        api->h.add({td_test::HistoryApi::Rep{.mime = "application/octet-stream",
                                             .state = td_core::clipboard::PayloadState::Kind::BlobReady,
                                             .blob_id = "big",
                                             .size = static_cast<std::int64_t>(kSize)}});
        Client c(api->served->port);
        // The temporary stream is destroyed at the end of this statement, which flushes the write
        // before the figures are read.
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current set
        const auto rss_before = proc_status_kb("VmRSS");
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        // Client and server share one process, so a client that kept the body would add another
        // 100 MB to the peak. Hence the bare write and the discarding read.
        c.write("GET", "/clipboard/blobs/big");
        const auto length = read_discarding(c);
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        if (length != kSize) {
            state.SkipWithError("short answer");
            return;
        }
        const double growth_kb = static_cast<double>(proc_status_kb("VmHWM") - rss_before);
        best_mbps = std::max(best_mbps, kSize / 1e6 / std::chrono::duration<double>(t1 - t0).count());
        // Growth is in units of 1024 bytes: about 244,141 kB over a blob of 100,000,000 bytes is a
        // ratio of 2.5. The worst iteration is kept here, but the best one for speed.
        worst_ratio = std::max(worst_ratio, growth_kb * 1024 / kSize);
        api.reset();
        state.ResumeTiming();
    }
    state.counters["MB_per_s"] = best_mbps;
    state.counters["peak_rss_growth_x_blob"] = worst_ratio;
    state.SetLabel("target >= 200 MB/s, growth <= 2.5x");
}
BENCHMARK(BM_Blob100MB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

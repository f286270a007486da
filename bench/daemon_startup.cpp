// The real daemon program: time from exec to "tandrel-daemon running" on a profile with an empty
// history and on one with 100k entries, and the resident memory of the idle daemon (target under
// 30 MB). The system clipboard is disabled and no X server is needed.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "history_fill.hpp"
#include "td_infra/db/pool.hpp"
#include "td_test/child_process.hpp"
#include "td_test/profile.hpp"
#include "td_test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kDaemon = std::string(TD_BINARY_DIR) + "/td-daemon/tandrel-daemon";

struct Profile {
    td_test::TempDir home;

    std::filesystem::path data_root() const { return home / "data" / "app.tandrel.daemon"; }

    td_test::ChildOptions opts() const {
        td_test::ChildOptions o;
        o.argv = {kDaemon};
        td_test::use_private_profile(o, home);
        return o;
    }
};

// A profile that has been started once (database migrated, device id and files in place), with
// `entries` history entries.
std::unique_ptr<Profile> prepared(std::int64_t entries) {
    auto p = std::make_unique<Profile>();
    std::filesystem::create_directories(p->data_root());
    if (entries > 0) {
        auto pool = td_infra::db::init_db_pool((p->data_root() / "tandrel.db").string()).value();
        td_bench::fill_history(pool, entries);
    }
    td_test::Child first(p->opts());
    if (!first.wait_for_out("tandrel-daemon running", 120s)) return nullptr;
    first.signal(SIGTERM);
    first.wait(60s);
    return p;
}

std::int64_t rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

void BM_StartToRunning(benchmark::State& state) {
    auto profile = prepared(state.range(0));
    if (!profile) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    double rss_mib = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        td_test::Child daemon(profile->opts());
        const bool up = daemon.wait_for_out("tandrel-daemon running", 120s);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!up) {
            state.SkipWithError("the daemon did not reach running");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        // Idle: the start-up work (recovery, spool scan, first janitor pass) is over.
        std::this_thread::sleep_for(2s);
        rss_mib = static_cast<double>(rss_kib(daemon.pid())) / 1024.0;
        daemon.signal(SIGTERM);
        daemon.wait(60s);
    }
    state.counters["idle_rss_MiB"] = rss_mib;
}
BENCHMARK(BM_StartToRunning)
    ->ArgName("entries")
    ->Arg(0)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

// The real daemon program: time from exec to "tandrel-daemon running" on a profile with an empty
// history and on one with 100k entries, and the resident memory of the idle daemon (target under
// 30 MB), with the system clipboard disabled. Then the idle daemon watching a private X server:
// its wake-ups a second and CPU time over 60 s (TD_BENCH_IDLE_SECONDS) of idleness.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "history_fill.hpp"
#include "td_infra/db/pool.hpp"
#include "td_test/child_process.hpp"
#include "td_test/profile.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/xvfb.hpp"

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

// Context switches of each thread of the process, by thread id: each is one wake-up (or
// preemption). Threads that end during the window take their counts with them, so only threads
// seen at both ends are compared.
std::map<std::string, std::int64_t> context_switches(int pid) {
    std::map<std::string, std::int64_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        std::int64_t total = 0;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(27));
        }
        out[task.path().filename().string()] = total;
    }
    return out;
}

std::int64_t switches_between(const std::map<std::string, std::int64_t>& before,
                              const std::map<std::string, std::int64_t>& after) {
    std::int64_t n = 0;
    for (const auto& [tid, count] : after) {
        if (auto it = before.find(tid); it != before.end()) n += count - it->second;
    }
    return n;
}

// User plus system CPU time of the process, in milliseconds.
double cpu_ms(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_IdleWakeups(benchmark::State& state) {
    if (!td_test::Xvfb::available()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    const char* env = std::getenv("TD_BENCH_IDLE_SECONDS");
    const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 60;
    td_test::Xvfb x;
    Profile profile;
    auto opts = profile.opts();
    td_test::use_private_profile(opts, profile.home, x.display());
    double wakeups = 0, cpu = 0;
    for (auto _ : state) {
        td_test::Child daemon(opts);
        if (!daemon.wait_for_out("tandrel-daemon running", 120s)) {
            state.SkipWithError("the daemon did not reach running");
            break;
        }
        std::this_thread::sleep_for(3s);  // start-up work over
        const auto switches0 = context_switches(daemon.pid());
        const double cpu0 = cpu_ms(daemon.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wakeups = static_cast<double>(switches_between(switches0, context_switches(daemon.pid()))) / elapsed;
        cpu = cpu_ms(daemon.pid()) - cpu0;
        state.SetIterationTime(elapsed);
        daemon.signal(SIGTERM);
        daemon.wait(60s);
    }
    state.counters["wakeups_per_s"] = wakeups;
    state.counters["idle_cpu_ms"] = cpu;
}
BENCHMARK(BM_IdleWakeups)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

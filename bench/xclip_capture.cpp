// A copy made with xclip under a private X server until its history entry is stored by the real
// daemon (on a profile with a space): 1 KiB of text. The time includes xclip taking the
// selection, the daemon reading it, the capture and the commit; the entry is seen by polling the
// database every half millisecond. Before the timed runs, the daemon's peak resident memory over
// one 100 MiB text copy (until its bytes are in a blob) is printed.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "td_infra/db/pool.hpp"
#include "td_test/child_process.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/profile.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/xvfb.hpp"

namespace {

using namespace std::chrono_literals;

struct Session {
    td_test::TempDir home;
    td_test::Xvfb x;
    std::unique_ptr<td_test::Child> daemon;
    std::unique_ptr<td_infra::db::DbPool> pool;

    td_test::ChildOptions opts(std::vector<std::string> argv) const {
        td_test::ChildOptions o;
        o.argv = std::move(argv);
        td_test::use_private_profile(o, home, x.display());
        return o;
    }

    std::string start() {
        auto init = td_test::run_child(opts({std::string(TD_BINARY_DIR) + "/tests/td-test-init-space", "--passphrase",
                                             "bench passphrase", "--device-name", "bench", "--cheap-kdf"}),
                                       120s);
        if (init.exit_code != 0) return "td-test-init-space failed: " + init.err;
        daemon = std::make_unique<td_test::Child>(opts({std::string(TD_BINARY_DIR) + "/td-daemon/tandrel-daemon"}));
        if (!daemon->wait_for_out("clipboard watcher thread started", 120s)) return "the watcher did not start";
        auto opened = td_infra::db::init_db_pool((home / "data" / td_test::app_dir_name(home) / "tandrel.db").string());
        if (!opened) return opened.error();
        pool = std::make_unique<td_infra::db::DbPool>(std::move(*opened));
        // The watcher listens a moment after it says it started: copy until one copy is stored (a
        // repeat of seen content is dropped, so at most one is).
        for (int attempt = 0; attempt < 20 && entries() < 1; ++attempt) {
            td_test::xclip_copy(x.display(), "warm-up");
            for (int i = 0; i < 30 && entries() < 1; ++i) std::this_thread::sleep_for(100ms);
        }
        return entries() == 1 ? std::string() : "the warm-up copy was not stored";
    }

    std::int64_t entries() const {
        auto conn = pool->get();
        if (!conn) return -1;
        return (*conn)->query_int("SELECT count(*) FROM clipboard_entry").value_or(-1);
    }

    std::int64_t pending() const {
        auto conn = pool->get();
        if (!conn) return -1;
        return (*conn)
            ->query_int("SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state IN ('Staged', 'Processing')")
            .value_or(-1);
    }

    std::int64_t blob_ready() const {
        auto conn = pool->get();
        if (!conn) return -1;
        return (*conn)->query_int("SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state = 'BlobReady'").value_or(-1);
    }

    ~Session() {
        if (daemon) {
            daemon->signal(SIGTERM);
            daemon->wait(60s);
        }
    }
};

void BM_XclipCopyToStored(benchmark::State& state) {
    if (!td_test::Xvfb::available() || !td_test::have_tool("xclip")) {
        state.SkipWithError("Xvfb or xclip missing");
        return;
    }
    Session s;
    if (auto failed = s.start(); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    std::int64_t stored = s.entries();
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::string text = "copy " + std::to_string(++n) + " ";
        text.resize(1024, 'x');
        const auto start = std::chrono::steady_clock::now();
        td_test::xclip_copy(s.x.display(), text);
        const auto deadline = start + 30s;
        while (s.entries() <= stored && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(500us);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (s.entries() <= stored) {
            state.SkipWithError("the copy was not stored within 30 s");
            break;
        }
        ++stored;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}
BENCHMARK(BM_XclipCopyToStored)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3);

// xclip alone (start, take the selection, fork into the background), to set against the above.
void BM_XclipCopyAlone(benchmark::State& state) {
    if (!td_test::Xvfb::available() || !td_test::have_tool("xclip")) {
        state.SkipWithError("Xvfb or xclip missing");
        return;
    }
    td_test::Xvfb x;
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::string text = "copy " + std::to_string(++n) + " ";
        text.resize(1024, 'x');
        td_test::xclip_copy(x.display(), text);
    }
}
BENCHMARK(BM_XclipCopyAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void report_peak_memory() {
    if (!td_test::Xvfb::available() || !td_test::have_tool("xclip")) return;
    Session s;
    if (auto failed = s.start(); !failed.empty()) {
        std::printf("100 MiB text copy: skipped (%s)\n", failed.c_str());
        return;
    }
    const int pid = s.daemon->pid();
    const double before = td_test::status_mib(pid, "VmHWM");
    const std::int64_t ready = s.blob_ready();
    td_test::xclip_copy(s.x.display(), std::string(100u << 20, 'x'));
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    // Both the text and its raw target are stored as blobs.
    while ((s.blob_ready() <= ready || s.pending() != 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);  // the spool file and the cached copy go right after BlobReady
    std::printf("100 MiB text copy: daemon peak RSS %.1f MiB (%.1f MiB before), %.1f MiB resident after, stored=%d\n",
                td_test::status_mib(pid, "VmHWM"), before, td_test::status_mib(pid, "VmRSS"), s.blob_ready() > ready ? 1 : 0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    report_peak_memory();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

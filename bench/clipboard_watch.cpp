// Copy → snapshot on the watcher's channel, under a private Xvfb with xclip as the other
// application: 1 KiB of text and a 5 MB PNG. The time runs from the owner change, as a separate
// XFixes listener sees it, to the snapshot arriving on the channel (the time from starting the copy
// is reported apart as `from_copy_start_ms`). For comparison: the same with an owner that answers at
// once, and one read of a stable owner. Prints a note and exits cleanly without Xvfb.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "td_platform/clipboard/local_clipboard.hpp"
#include "td_platform/clipboard/watcher.hpp"
#include "td_test/images.hpp"
#include "td_test/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace td_platform::clipboard;

struct Watched {
    td_test::Xvfb xvfb;
    td_test::ClipboardOwnerWatch changes{xvfb.display()};
    std::shared_ptr<LocalClipboard> clipboard =
        LocalClipboard::create({xvfb.display().c_str(), std::chrono::milliseconds(2000)}).value();
    std::pair<SnapshotSender, tdlib::async::mpsc::Receiver<ClipboardSnapshot>> channel =
        tdlib::async::mpsc::channel<ClipboardSnapshot>(64);
    ClipboardChangeHandler handler{clipboard, channel.first};
    std::optional<WatcherStopHandle> stop;
    std::thread thread;

    Watched() {
        auto [handle, receiver] = make_watcher_stop();
        stop.emplace(std::move(handle));
        thread = std::thread([this, r = std::move(receiver)]() mutable {
            (void)run_clipboard_watcher(handler, std::move(r), {xvfb.display().c_str()});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the watcher subscribes
    }
    ~Watched() {
        stop.reset();
        thread.join();
    }
};

std::string noise_png(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    const auto png = td_test::noise_png(w, h, seed);
    return std::string(png.begin(), png.end());
}

using CopyFn = std::function<void(const Watched&, const std::string& payload)>;

// Two payloads taken in turn: the watcher drops a copy that repeats the one before.
void copy_to_snapshot(benchmark::State& state, const std::string (&payloads)[2], const CopyFn& copy) {
    Watched w;
    std::size_t turn = 0;
    double from_copy_start_ms = 0;
    for (auto _ : state) {
        w.changes.clear();
        const auto launched = Clock::now();
        copy(w, payloads[turn++ % 2]);
        std::optional<ClipboardSnapshot> snapshot;
        const auto deadline = launched + std::chrono::seconds(20);
        while (!snapshot && Clock::now() < deadline) {
            if (auto s = w.channel.second.try_recv()) {
                snapshot = std::move(*s);
            } else {
                std::this_thread::yield();
            }
        }
        const auto arrived = Clock::now();
        const auto changed = w.changes.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - arrived));
        if (!snapshot || !changed) {
            state.SkipWithError("no snapshot arrived");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(arrived - *changed).count());
        from_copy_start_ms += std::chrono::duration<double, std::milli>(arrived - launched).count();
        benchmark::DoNotOptimize(snapshot->representations.size());
    }
    state.counters["from_copy_start_ms"] = benchmark::Counter(from_copy_start_ms, benchmark::Counter::kAvgIterations);
}

void BM_CopyToSnapshot_Text1KiB(benchmark::State& state) {
    static const std::string texts[2] = {std::string(1024, 'a'), std::string(1024, 'b')};
    copy_to_snapshot(state, texts, [](const Watched& w, const std::string& p) { td_test::xclip_copy(w.xvfb.display(), p); });
}
BENCHMARK(BM_CopyToSnapshot_Text1KiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_CopyToSnapshot_Image5MB(benchmark::State& state) {
    static const std::string images[2] = {noise_png(1400, 1200, 1), noise_png(1400, 1200, 2)};
    state.counters["png_bytes"] = static_cast<double>(images[0].size());
    copy_to_snapshot(state, images,
                     [](const Watched& w, const std::string& p) { td_test::xclip_copy(w.xvfb.display(), p, "image/png"); });
}
BENCHMARK(BM_CopyToSnapshot_Image5MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// The same with an owner that answers at once (a second clipboard client of our own, on its own
// connection): xclip takes the selection in a freshly forked child, whose first answer waits for
// that child to be scheduled.
void BM_CopyToSnapshot_Text1KiB_PromptOwner(benchmark::State& state) {
    static const std::string texts[2] = {std::string(1024, 'c'), std::string(1024, 'd')};
    std::shared_ptr<LocalClipboard> owner;
    copy_to_snapshot(state, texts, [&owner](const Watched& w, const std::string& p) {
        if (!owner) owner = LocalClipboard::create({w.xvfb.display().c_str(), std::chrono::milliseconds(2000)}).value();
        ClipboardSnapshot s;
        s.representations.emplace_back(td_core::RepresentationId("bench"), "text", td_core::Bytes(p.begin(), p.end()),
                                        "text/plain");
        (void)owner->write_snapshot(s);
    });
}
BENCHMARK(BM_CopyToSnapshot_Text1KiB_PromptOwner)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// One read of a stable owner's 1 KiB text, without the watcher.
void BM_ReadSnapshot_Text1KiB(benchmark::State& state) {
    td_test::Xvfb xvfb;
    auto clipboard = LocalClipboard::create({xvfb.display().c_str(), std::chrono::milliseconds(2000)}).value();
    td_test::xclip_copy(xvfb.display(), std::string(1024, 'a'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto _ : state) {
        auto s = clipboard->read_snapshot();
        if (!s) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(s->representations.size());
    }
}
BENCHMARK(BM_ReadSnapshot_Text1KiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!td_test::Xvfb::available()) {
        std::puts("Xvfb is not installed: the clipboard watch benchmark needs a private X server; skipped");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

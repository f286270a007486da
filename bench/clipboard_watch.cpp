// Copy → snapshot on the watcher's channel, under a private Xvfb with xclip as the other
// application: 1 KiB of text and a 5 MB PNG. The time runs from the owner change, as a separate
// XFixes listener sees it, to the snapshot arriving on the channel (the time from starting the copy
// is reported apart as `from_copy_start_ms`). For comparison: the same with an owner that answers at
// once, and one read of a stable owner. Prints a note and exits cleanly without Xvfb.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "td_platform/clipboard/local_clipboard.hpp"
#include "td_platform/clipboard/watcher.hpp"
#include "td_test/images.hpp"
#include "td_test/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace td_platform::clipboard;

// Notes the moment of every CLIPBOARD owner change, on a connection of its own.
class OwnerChanges {
public:
    explicit OwnerChanges(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr);
        const xcb_window_t win = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          screen->root_visual, 0, nullptr);
        xcb_xfixes_select_selection_input(c_, win, atom->atom, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        std::free(atom);
        xcb_flush(c_);
        event_base_ = xcb_get_extension_data(c_, &xcb_xfixes_id)->first_event;
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~OwnerChanges() {
        const std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
        xcb_disconnect(c_);
    }
    std::uint64_t count() const { return count_.load(); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load())); }

private:
    void run() {
        pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                if ((ev->response_type & 0x7f) == event_base_ + XCB_XFIXES_SELECTION_NOTIFY) {
                    last_.store(Clock::now().time_since_epoch().count());
                    count_.fetch_add(1);
                }
                std::free(ev);
            }
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
        }
    }

    xcb_connection_t* c_ = nullptr;
    std::uint8_t event_base_ = 0;
    int wake_ = -1;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<Clock::rep> last_{0};
    std::thread thread_;
};

struct Watched {
    td_test::Xvfb xvfb;
    OwnerChanges changes{xvfb.display()};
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
        const std::uint64_t seen = w.changes.count();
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
        while (w.changes.count() == seen && Clock::now() < deadline) std::this_thread::yield();
        if (!snapshot || w.changes.count() == seen) {
            state.SkipWithError("no snapshot arrived");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(arrived - w.changes.last()).count());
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

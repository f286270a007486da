#include "tdlib/async/release_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tdlib/async/runtime.hpp"

namespace tdlib::async {

namespace {

constexpr auto kDelay = std::chrono::seconds(1);
// How long the stop waits for a pass over the heap under way before it lets the thread go.
constexpr auto kStopGrace = std::chrono::seconds(5);

struct Trimmer {
    std::atomic<bool> due{false};
    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    // Its own pool: the trim must not depend on a runtime that may be gone.
    BlockingPool pool{BlockingPool::Options{.max_threads = 1}};
};

// Never destroyed: a connection may close on another thread while the program's statics go.
Trimmer& trimmer() {
    static auto* const t = new Trimmer;
    return *t;
}

}  // namespace

void release_freed_memory_soon() {
    auto& t = trimmer();
    if (t.due.exchange(true)) return;
    const bool queued = t.pool.submit([&t] {
        {
            std::unique_lock lk(t.mu);
            if (t.wake.wait_for(lk, kDelay, [&] { return t.stopping; })) return;
        }
        t.due = false;
        ::malloc_trim(0);
    });
    if (!queued) t.due = false;
}

void stop_releasing_freed_memory() {
    auto& t = trimmer();
    {
        std::lock_guard lk(t.mu);
        t.stopping = true;
    }
    t.wake.notify_all();
    t.pool.shutdown(kStopGrace);
}

}  // namespace tdlib::async

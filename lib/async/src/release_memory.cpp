#include "tdlib/async/release_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tdlib/async/runtime.hpp"

namespace tdlib::async {

void release_freed_memory_soon() {
    static constexpr auto kDelay = std::chrono::seconds(1);
    static std::atomic<bool> due{false};
    // Its own pool, never shut down: the trim must not depend on a runtime that may be gone.
    static auto* const pool = new BlockingPool(BlockingPool::Options{.max_threads = 1});
    if (due.exchange(true)) return;
    const bool queued = pool->submit([] {
        std::this_thread::sleep_for(kDelay);
        due = false;
        ::malloc_trim(0);
    });
    if (!queued) due = false;
}

}  // namespace tdlib::async

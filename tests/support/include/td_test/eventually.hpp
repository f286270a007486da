#pragma once
// Waits, within a bound, for a condition that other threads make true. The bound only matters
// when the condition never holds: it is wide enough for a sanitizer build on a loaded machine.

#include <chrono>
#include <thread>

namespace td_test {

template <class F>
bool eventually(F condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace td_test

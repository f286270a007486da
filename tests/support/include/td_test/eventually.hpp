#pragma once
// Waits, within a bound, for a condition that other threads make true.

#include <chrono>
#include <thread>

namespace td_test {

template <class F>
bool eventually(F condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace td_test

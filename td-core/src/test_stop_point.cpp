/*
 * Holds a thread at the point named by TD_TEST_STOP_AT until release_test_stop_points() is called.
 * The flag is never set back, so later stops pass without waiting.
 */
#include "td_core/test_stop_point.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tdlib/log/log.hpp"

namespace td_core {
namespace {

std::atomic<bool> released = false;

}  // namespace

void test_stop_point(std::string_view point) {
    // Read once, on the first call; later changes to the environment have no effect.
    static const std::string selected = [] {
        const char* v = std::getenv("TD_TEST_STOP_AT");
        return std::string(v != nullptr ? v : "");
    }();
    if (selected.empty() || selected != point) return;
    TD_WARN("td_core::test_stop_point", "test stop point reached", {"point", std::string(point)});
    while (!released.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TD_WARN("td_core::test_stop_point", "test stop point released by the shutdown", {"point", std::string(point)});
}

void release_test_stop_points() noexcept { released.store(true, std::memory_order_release); }

}  // namespace td_core

#include "td_core/test_stop_point.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tdlib/log/log.hpp"

namespace td_core {

void test_stop_point(std::string_view point) {
    static const std::string selected = [] {
        const char* v = std::getenv("TD_TEST_STOP_AT");
        return std::string(v != nullptr ? v : "");
    }();
    if (selected.empty() || selected != point) return;
    TD_WARN("td_core::test_stop_point", "test stop point reached", {"point", std::string(point)});
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace td_core

#pragma once
#include <chrono>

#include "td_core/ports/clock.hpp"

namespace td_infra::system::clock {

// The system's wall clock in Unix milliseconds.
class SystemClock final : public td_core::ClockPort {
public:
    std::int64_t now_ms() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
};

}  // namespace td_infra::system::clock

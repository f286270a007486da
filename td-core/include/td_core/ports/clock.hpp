#pragma once
#include <cstdint>

namespace td_core {

// Wall-clock time, injectable so tests control it.
class ClockPort {
public:
    virtual ~ClockPort() = default;
    // Unix milliseconds.
    virtual std::int64_t now_ms() const = 0;
};

}  // namespace td_core

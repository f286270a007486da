#pragma once
// How long a genuine client's step may take in a test that holds a server under attack. A build
// with sanitizers runs several times slower, and its tests share the machine with other heavy ones
// (the daemons of the two-device tests), so its budget is ten times longer; what the test checks
// (the genuine client is served, not shut out until a deadline) is the same.
#include <chrono>

namespace td_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 10;
#else
inline constexpr int kSlowdown = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> budget(std::chrono::duration<Rep, Period> d) {
    return d * kSlowdown;
}

}  // namespace td_test

#pragma once
// How long a genuine client's step may take in a test that holds a server under attack. A build
// with sanitizers runs several times slower, and its tests share the machine with other heavy ones
// (the daemons of the two-device tests), so its budget is ten times longer; what the test checks
// (the genuine client is served, not shut out until a deadline) is the same.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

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

// Threads that want a CPU per CPU this process may run on: the larger of the last minute's
// average and the count runnable right now, as the kernel gives them in /proc/loadavg. 0 when
// that cannot be read.
inline double runnable_per_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (cpus <= 0) cpus = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    std::ifstream in("/proc/loadavg");
    double minute = 0;
    long running = 0;
    char slash = 0;
    if (!(in >> minute)) return 0;
    double skip = 0;
    in >> skip >> skip >> running >> slash;
    return std::max(minute, static_cast<double>(running)) / cpus;
}

// The most a loaded machine stretches a step's budget. The faults these budgets catch hold a
// genuine client for a whole deadline of the server's (3 s at the least) or for good; a step of
// 1 s stretched to 2.5 s still tells those from a machine that is merely busy.
inline constexpr double kMostStretch = 2.5;

// `d` (as `budget` gives it) stretched by how busy the machine is when it is asked: a step that
// waited for a CPU behind twice as many threads as there are CPUs may take twice as long. Never
// less than `budget(d)`, never more than kMostStretch times it. Asked once the step is over, it
// covers the load the step met.
template <class Rep, class Period>
std::chrono::nanoseconds budget_under_load(std::chrono::duration<Rep, Period> d) {
    const double stretch = std::clamp(runnable_per_cpu(), 1.0, kMostStretch);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(budget(d) * stretch);
}

}  // namespace td_test

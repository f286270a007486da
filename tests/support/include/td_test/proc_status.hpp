#pragma once
// Memory figures of a running process, read from /proc/<pid>/status.
#include <fstream>
#include <string>

namespace td_test {

// A "VmRSS" or "VmHWM" (peak) figure of process `pid`, in MiB; -1 when it cannot be read.
inline double status_mib(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return -1;
}

// Starts a new peak: "VmHWM" of `pid` falls back to its current resident size.
inline void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Under AddressSanitizer freed blocks wait in its quarantine, still resident, and under
// ThreadSanitizer the shadow of every touched page is resident too: resident-size checks say
// nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsOurs = false;
#else
inline constexpr bool kResidentSizeIsOurs = true;
#endif

}  // namespace td_test

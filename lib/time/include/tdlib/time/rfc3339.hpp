#pragma once
// The RFC 3339 text of a system-clock instant with exactly three fraction digits, the form of
// timestamps in log lines.

#include <chrono>
#include <string>

namespace tdlib::time {

// Instants outside the years 1 to 9999 are written as the nearest end of that range.
std::string format_rfc3339_millis(std::chrono::system_clock::time_point t);

}  // namespace tdlib::time

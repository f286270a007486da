#pragma once
// The process's captured log events as text lines, "LEVEL target: message name=value ...", the
// form a process writes to standard error before it installs a log pipeline. Tests that compare
// log text read it here: once any test of the process has installed the capture, nothing goes to
// standard error any more.

#include <string>

#include "td_test/log_capture.hpp"

namespace td_test {

inline std::string log_line(const CapturedEvent& e) {
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::string line = std::string(names[static_cast<int>(e.level)]) + " " + e.target + ": " + e.message;
    for (const auto& [name, value] : e.fields) line += " " + name + "=" + value;
    return line + "\n";
}

// The events captured since the last take, at `min` and above, one line each.
inline std::string take_log_lines(tdlib::log::Level min = tdlib::log::Level::Info) {
    std::string out;
    for (const auto& e : log_capture().take())
        if (e.level >= min) out += log_line(e);
    return out;
}

}  // namespace td_test

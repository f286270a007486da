#pragma once
// How the end-to-end tests start the real daemon: a private home, no X server, no session bus.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "td_test/child_process.hpp"
#include "td_test/profile.hpp"
#include "td_test/temp_dir.hpp"

namespace td_e2e {

inline td_test::ChildOptions daemon_opts(const td_test::TempDir& home, std::vector<std::string> args = {}) {
    td_test::ChildOptions o;
    o.argv = {TD_DAEMON_EXE};
    for (auto& a : args) o.argv.push_back(a);
    td_test::use_private_profile(o, home);
    // Nothing listens on the loopback collector: a start slower than the log export's first batch
    // would report the failed export on standard error, next to the lines the tests compare.
    o.env["OTEL_BLRP_SCHEDULE_DELAY"] = "3600000";
    return o;
}

// The daemon's log files of the profile, concatenated.
inline std::string daemon_logs(const td_test::TempDir& home) {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(home / "data" / td_test::app_dir_name(home) / "logs", ec))
        all += td_test::read_file(f.path());
    return all;
}

}  // namespace td_e2e

#pragma once
// How the end-to-end tests start the real daemon: a private home, no X server, no session bus.
#include <string>
#include <vector>

#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace td_e2e {

inline td_test::ChildOptions daemon_opts(const td_test::TempDir& home, std::vector<std::string> args = {}) {
    td_test::ChildOptions o;
    o.argv = {TD_DAEMON_EXE};
    for (auto& a : args) o.argv.push_back(a);
    o.env["HOME"] = home.path().string();
    o.env["XDG_DATA_HOME"] = (home / "data").string();
    o.env["XDG_CACHE_HOME"] = (home / "cache").string();
    o.env["TD_PROFILE"] = std::nullopt;
    o.env["DISPLAY"] = std::nullopt;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    o.env["TD_DISABLE_SYSTEM_CLIPBOARD"] = "1";
    return o;
}

}  // namespace td_e2e

#pragma once
// The environment of a program run on a private profile: HOME and the XDG data and cache homes
// under one temporary directory, a TD_PROFILE of its own whose local API port was free when it was
// chosen (so daemons of tests that run at once do not share a port), and no session bus (so the
// file secret store serves every program of the profile alike).
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "td_test/child_process.hpp"
#include "td_test/net.hpp"
#include "td_test/temp_dir.hpp"

namespace td_test {

// The profile of `home`: chosen on first use and kept for the test process's lifetime (not in the
// directory, whose content the tests check).
inline std::string private_profile(const TempDir& home) {
    static std::mutex mu;
    static std::map<std::filesystem::path, std::string> chosen;
    std::lock_guard lk(mu);
    auto [it, fresh] = chosen.try_emplace(home.path());
    if (fresh) it->second = free_profile_name();
    return it->second;
}

// The daemon's directory name under the data and cache homes for that profile.
inline std::string app_dir_name(const TempDir& home) { return "app.tandrel.daemon-" + private_profile(home); }

// `display` empty: no X server, and the daemon's system clipboard is disabled. What runs on the
// profile is a program under test: its end by a signal of its own fails the test.
inline void use_private_profile(ChildOptions& o, const TempDir& home, const std::string& display = "") {
    o.crash_fails_test = true;
    o.env["HOME"] = home.path().string();
    o.env["XDG_DATA_HOME"] = (home / "data").string();
    o.env["XDG_CACHE_HOME"] = (home / "cache").string();
    o.env["TD_PROFILE"] = private_profile(home);
    o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    // The peer node listens on loopback only.
    o.env["TD_P2P_BIND_ADDR"] = "127.0.0.1";
    o.env["TD_RELAY_URLS"] = std::nullopt;
    o.env["TD_LAN_DISCOVERY"] = std::nullopt;
    if (display.empty()) {
        o.env["DISPLAY"] = std::nullopt;
        o.env["TD_DISABLE_SYSTEM_CLIPBOARD"] = "1";
    } else {
        o.env["DISPLAY"] = display;
        o.env["TD_DISABLE_SYSTEM_CLIPBOARD"] = std::nullopt;
    }
}

}  // namespace td_test

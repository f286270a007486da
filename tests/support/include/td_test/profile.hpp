#pragma once
// The environment of a program run on a private profile: HOME and the XDG data and cache homes
// under one temporary directory, no TD_PROFILE, and no session bus (so the file secret store
// serves every program of the profile alike).
#include <string>

#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace td_test {

// `display` empty: no X server, and the daemon's system clipboard is disabled.
inline void use_private_profile(ChildOptions& o, const TempDir& home, const std::string& display = "") {
    o.env["HOME"] = home.path().string();
    o.env["XDG_DATA_HOME"] = (home / "data").string();
    o.env["XDG_CACHE_HOME"] = (home / "cache").string();
    o.env["TD_PROFILE"] = std::nullopt;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    if (display.empty()) {
        o.env["DISPLAY"] = std::nullopt;
        o.env["TD_DISABLE_SYSTEM_CLIPBOARD"] = "1";
    } else {
        o.env["DISPLAY"] = display;
        o.env["TD_DISABLE_SYSTEM_CLIPBOARD"] = std::nullopt;
    }
}

}  // namespace td_test

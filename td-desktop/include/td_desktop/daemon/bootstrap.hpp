#pragma once
#include <expected>

#include "td_desktop/daemon/run_mode.hpp"
#include "tdlib/error/error.hpp"

namespace td_desktop::daemon {

// Runs the daemon in `mode` until it shuts down.
std::expected<void, tdlib::error::Error> run_daemon(DaemonRunMode mode);

}  // namespace td_desktop::daemon

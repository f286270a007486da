#pragma once
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "td_desktop/daemon/bootstrap.hpp"
#include "td_desktop/daemon/run_mode.hpp"
#include "tdlib/error/error.hpp"

namespace td_bootstrap {

// The dependency initialisation: the profile's files (device identity, old blob purge, spool
// directory) and the ports of the daemon core.
boost::asio::awaitable<std::expected<td_desktop::daemon::DaemonDependencies, tdlib::error::Error>> init_dependencies();

// The hooks of this composition root.
td_desktop::daemon::DaemonHooks daemon_hooks();

// Runs the daemon in `mode` with this composition root.
std::expected<void, tdlib::error::Error> run_daemon(td_desktop::daemon::DaemonRunMode mode);

}  // namespace td_bootstrap

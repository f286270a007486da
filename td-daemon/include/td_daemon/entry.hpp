#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "td_desktop/daemon/run_mode.hpp"
#include "tdlib/error/error.hpp"

namespace td_daemon {

// The one conflicting combination of flags.
struct DaemonRunModeParseError {
    const char* message;
    std::string to_string() const { return message; }
    // Structure form: DaemonRunModeParseError { message: "..." }
    std::string debug() const;
};

inline constexpr const char* kConflictMessage = "--hybrid cannot be combined with --gui-managed";

// Chooses the run mode from the process arguments (the program name included). Only whole
// arguments equal byte for byte to "--gui-managed" or "--hybrid" count; everything else is ignored.
std::expected<td_desktop::daemon::DaemonRunMode, DaemonRunModeParseError> scan_flags(
    const std::vector<std::string_view>& args);

// Allocations from this size up are mapped on their own and unmapped when freed.
inline constexpr int kMmapThresholdBytes = 128 * 1024;

// Process start-up, before any thread: reopens closed standard streams on /dev/null, ignores
// SIGPIPE, holds the stop signals for the run loop (tdlib::async::hold_stop_signals) and fixes the
// allocator's mapping threshold.
void prepare_process();

using RunDaemonFn = std::expected<void, tdlib::error::Error> (*)(td_desktop::daemon::DaemonRunMode);

// The entry: scans the flags, runs the daemon once, prints the report of a failure on standard
// error and returns the exit status.
int run_entry(int argc, char** argv, RunDaemonFn run);

}  // namespace td_daemon

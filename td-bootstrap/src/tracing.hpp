#pragma once
// The process-wide logging pipeline: console, the daily JSON file, the OTLP export and error
// reporting; and the panic hook that logs every panic.

#include <expected>
#include <optional>
#include <string>

#include "tdlib/error/error.hpp"

namespace td_bootstrap {

// Builds and installs the pipeline once per process; later calls return success at once.
std::expected<void, tdlib::error::Error> init_tracing();

// Turns every panic into one ERROR event of target "panic", then calls the previous hook.
// Installs once per process.
void install_panic_logging_hook();

// Waits until the lines queued for the log file so far are written.
void flush_log_file();

// At a clean stop: exports the spans and log records still queued (each export bounded by its
// time-out) and writes the queued log lines. The pipeline stays installed; what is emitted
// afterwards is no longer exported.
void finish_telemetry();

// The device identifier for log lines and telemetry: "vault/device_id.txt" trimmed, when present
// and not blank.
std::optional<std::string> read_log_device_id(const std::string& vault_dir);

}  // namespace td_bootstrap

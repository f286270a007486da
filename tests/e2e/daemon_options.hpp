#pragma once
// How the end-to-end tests start the real daemon: a private home, no X server, no session bus.
// Compiled once into td_daemon_fixtures (daemon_options.cpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <fstream>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/profile.hpp"
#include "td_test/temp_dir.hpp"

namespace td_e2e {

td_test::ChildOptions daemon_opts(const td_test::TempDir& home, std::vector<std::string> args = {});

// A session token from the daemon on `port`, asked for with the profile's local token once the
// API listens; empty (and the test failed) when none is given.
std::string open_session(std::uint16_t port, const td_test::TempDir& home);

// The daemon's log files of the profile, concatenated.
std::string daemon_logs(const td_test::TempDir& home);

// Every JSON log line of the profile with this message, oldest file first.
std::vector<nlohmann::json> log_events(const td_test::TempDir& home, const std::string& message);

std::string to_hex(std::span<const std::uint8_t> b);

}  // namespace td_e2e

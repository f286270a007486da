#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace td_bootstrap::text {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The variable as a positive number of milliseconds (at most a day); `fallback` when it is unset,
// and with a warning when it is not such a number.
std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback);

}  // namespace td_bootstrap::text

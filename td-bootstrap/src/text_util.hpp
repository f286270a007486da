#pragma once
#include <optional>
#include <string>

namespace td_bootstrap::text {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace td_bootstrap::text

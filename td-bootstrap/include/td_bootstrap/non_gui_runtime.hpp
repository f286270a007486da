#pragma once
#include <optional>
#include <string>

#include "td_core/clipboard_integration_mode.hpp"

namespace td_bootstrap::non_gui_runtime {

// The clipboard integration mode of a TD_CLIPBOARD_MODE value (nullopt: unset or not valid
// text). Any value other than "full" or "passive" (trimmed, any ASCII case) logs a warning and
// gives Full.
td_core::ClipboardIntegrationMode clipboard_integration_mode(const std::optional<std::string>& value);

// Reads TD_CLIPBOARD_MODE.
td_core::ClipboardIntegrationMode clipboard_integration_mode_from_env();

}  // namespace td_bootstrap::non_gui_runtime

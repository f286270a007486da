#pragma once
#include <optional>
#include <string>

#include "td_core/clipboard_integration_mode.hpp"
#include "td_core/host_event.hpp"

namespace td_bootstrap::non_gui_runtime {

// The clipboard integration mode of a TD_CLIPBOARD_MODE value (nullopt: unset or not valid
// text). Any value other than "full" or "passive" (trimmed, any ASCII case) logs a warning and
// gives Full.
td_core::ClipboardIntegrationMode clipboard_integration_mode(const std::optional<std::string>& value);

// Reads TD_CLIPBOARD_MODE.
td_core::ClipboardIntegrationMode clipboard_integration_mode_from_env();

// Host-event sink used until the local API installs its emitter: logs the kind of each event at
// debug level (never its content) and drops it.
class NonGuiHostEventEmitter final : public td_core::HostEventEmitterPort {
public:
    std::expected<void, td_core::HostEventError> emit(const td_core::HostEvent& event) override;
};

}  // namespace td_bootstrap::non_gui_runtime

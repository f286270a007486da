/*
 * Turns the TD_CLIPBOARD_MODE text into a clipboard integration mode and provides an event sink
 * that only logs. The environment reader passes its optional text to the parser, which itself
 * never touches the environment.
 */
#include "non_gui_runtime.hpp"

#include "text_util.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_bootstrap::non_gui_runtime {

td_core::ClipboardIntegrationMode clipboard_integration_mode(const std::optional<std::string>& value) {
    using Mode = td_core::ClipboardIntegrationMode;
    // Unset and invalid UTF-8 both arrive as nullopt, so neither logs the warning below.
    if (!value) return Mode::Full;
    const auto word = tdlib::text::trim(*value);
    if (tdlib::text::eq_ignore_ascii_case(word, "passive")) return Mode::Passive;
    if (tdlib::text::eq_ignore_ascii_case(word, "full")) return Mode::Full;
    TD_WARN("td_bootstrap::non_gui_runtime", "Invalid TD_CLIPBOARD_MODE value; falling back to full integration",
            {"td_clipboard_mode", *value});
    return Mode::Full;
}

td_core::ClipboardIntegrationMode clipboard_integration_mode_from_env() {
    return clipboard_integration_mode(text::env_text("TD_CLIPBOARD_MODE"));
}

std::expected<void, td_core::HostEventError> NonGuiHostEventEmitter::emit(const td_core::HostEvent& event) {
    // Only these two alternatives are logged as "clipboard"; whatever else the event holds is
    // logged as "transfer".
    const bool clipboard = std::holds_alternative<td_core::ClipboardNewContent>(event) ||
                           std::holds_alternative<td_core::ClipboardIncomingPending>(event);
    TD_DEBUG("td_bootstrap::non_gui_runtime", "host event (non-gui)", {"event_type", clipboard ? "clipboard" : "transfer"});
    return {};
}

}  // namespace td_bootstrap::non_gui_runtime

/*
 * Turns a run mode into its name; a value outside the listed enumerators falls through to
 * "Standalone".
 */
#include "td_desktop/daemon/run_mode.hpp"

namespace td_desktop::daemon {
const char* to_string(DaemonRunMode mode) {
    switch (mode) {
        case DaemonRunMode::Standalone: return "Standalone";
        case DaemonRunMode::GuiManaged: return "GuiManaged";
        case DaemonRunMode::Hybrid: return "Hybrid";
    }
    return "Standalone";
}
}  // namespace td_desktop::daemon

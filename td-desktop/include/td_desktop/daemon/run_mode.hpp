#pragma once
#include <cstdint>

namespace td_desktop::daemon {

// How the daemon was started: on its own, as a child of the graphical shell, or hybrid.
enum class DaemonRunMode : std::uint8_t { Standalone = 0, GuiManaged = 1, Hybrid = 2 };

const char* to_string(DaemonRunMode mode);

}  // namespace td_desktop::daemon

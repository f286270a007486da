#pragma once
#include <cstdint>

namespace td_core {

// Full: the daemon reads and writes the system clipboard. Passive: restoring a history entry to
// the system clipboard is refused; capture goes on.
enum class ClipboardIntegrationMode : std::uint8_t { Full, Passive };

}  // namespace td_core

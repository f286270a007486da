#pragma once
#include <cstdint>
#include <vector>

namespace td_core {

// An owned byte string (payloads, inline data).
using Bytes = std::vector<std::uint8_t>;

}  // namespace td_core

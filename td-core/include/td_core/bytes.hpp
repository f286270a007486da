#pragma once
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace td_core {

// An owned byte string (payloads, inline data).
using Bytes = std::vector<std::uint8_t>;

// Bytes shared, never changed, by every holder: a large payload passes from the clipboard read to
// the cache, the spool and the blob store without being copied.
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes share_bytes(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

}  // namespace td_core

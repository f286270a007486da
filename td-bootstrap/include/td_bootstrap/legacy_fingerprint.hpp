#pragma once
// The stand-in fingerprint the first builds kept in the vault before the node identity existed.
#include <filesystem>
#include <optional>

#include "td_core/identity_fingerprint.hpp"

namespace td_bootstrap::legacy_fingerprint {

// The file's name in the vault directory.
inline constexpr const char* kFileName = "local_identity_fingerprint.txt";

struct LegacyFingerprint {
    bool present = false;  // the file exists
    // What it holds; empty when it cannot be read or holds no fingerprint.
    std::optional<td_core::IdentityFingerprint> fingerprint;
};

// Reads the file at `path` (blocking).
LegacyFingerprint read(const std::filesystem::path& path);

}  // namespace td_bootstrap::legacy_fingerprint

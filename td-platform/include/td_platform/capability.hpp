#pragma once
// Which secret store this machine can offer: the desktop keyring or, without a desktop session
// (or under WSL), private files.

#include <functional>
#include <optional>
#include <string>

namespace td_platform::capability {

enum class SecureStorageCapability { SystemKeyring, FileBasedKeystore, Unsupported };
std::string debug_name(SecureStorageCapability c);

// Reads one environment variable: absent when unset (or not valid text).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// Decides from the environment and the text of "/proc/version" (absent when unreadable).
SecureStorageCapability detect_capability(const EnvLookup& env, const std::optional<std::string>& proc_version);
// The same, from this process's environment and the real file; logs the choice.
SecureStorageCapability detect_secure_storage_capability();

}  // namespace td_platform::capability

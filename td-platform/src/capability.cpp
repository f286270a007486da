/*
 * Picks the secret store from environment variables and the kernel's version text. The entry point
 * gathers both and passes them to a decision function that reads nothing else itself, so it gives
 * the same answer for the same inputs.
 */
#include "td_platform/capability.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_platform::capability {
namespace {

constexpr const char* kTarget = "td_platform::capability";

}  // namespace

std::string debug_name(SecureStorageCapability c) {
    switch (c) {
        case SecureStorageCapability::SystemKeyring: return "SystemKeyring";
        case SecureStorageCapability::FileBasedKeystore: return "FileBasedKeystore";
        case SecureStorageCapability::Unsupported: return "Unsupported";
    }
    return {};
}

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        // Copied at once, since a later change to the environment may overwrite what getenv points
        // to.
        std::string s(v);
        if (!tdlib::text::is_valid_utf8(s)) return std::nullopt;
        return s;
    };
}

SecureStorageCapability detect_capability(const EnvLookup& env, const std::optional<std::string>& proc_version) {
    // Tested before the desktop, so WSL gets files even with a display and session bus. The match
    // is case-sensitive: "5.15-microsoft-standard-WSL2" is caught by "WSL", not by "Microsoft".
    const bool wsl = (proc_version && (proc_version->find("Microsoft") != std::string::npos ||
                                       proc_version->find("WSL") != std::string::npos)) ||
                     env("WSL_DISTRO_NAME") || env("WSL_INTEROP");
    if (wsl) {
        TD_WARN(kTarget, "⚠️  WSL environment detected. Using file-based KEK storage (Dev Mode)");
        return SecureStorageCapability::FileBasedKeystore;
    }
    // Both must be set, though an empty value counts; a display without a session bus falls
    // through to files.
    if (env("DISPLAY") && env("DBUS_SESSION_BUS_ADDRESS")) {
        TD_INFO(kTarget, "✅ Linux desktop environment detected. Using system keyring.");
        return SecureStorageCapability::SystemKeyring;
    }
    TD_WARN(kTarget, "⚠️  No desktop environment detected. Using file-based KEK storage");
    return SecureStorageCapability::FileBasedKeystore;
}

SecureStorageCapability detect_secure_storage_capability() {
    std::optional<std::string> version;
    std::ifstream in("/proc/version", std::ios::binary);
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        // Otherwise the version stays absent, and only the two WSL variables can reveal WSL.
        if (!in.bad() && tdlib::text::is_valid_utf8(ss.str())) version = ss.str();
    }
    return detect_capability(process_env(), version);
}

}  // namespace td_platform::capability

/*
 * Turns the start-up error types into text in two forms: to_string gives a sentence for people,
 * debug gives the bare kind name with any detail quoted in parentheses. For BootstrapInitError
 * both forms draw on one table, so a new kind needs a single new row there.
 */
#include "td_bootstrap/errors.hpp"

#include <fmt/format.h>

#include "td_core/ids.hpp"

namespace td_bootstrap {

namespace {
struct KindInfo {
    const char* name;
    const char* display;
};
// Each display text needs exactly one {}: without it the detail would be dropped silently, and a
// second one would make fmt throw. Kind NetworkInit with text "port busy" gives "Network
// initialization failed: port busy".
KindInfo info(BootstrapInitError::Kind k) {
    using K = BootstrapInitError::Kind;
    switch (k) {
        case K::DatabaseInit: return {"DatabaseInit", "Database initialization failed: {}"};
        case K::SecureStorageInit: return {"SecureStorageInit", "Secure storage initialization failed: {}"};
        case K::ClipboardInit: return {"ClipboardInit", "Clipboard initialization failed: {}"};
        case K::NetworkInit: return {"NetworkInit", "Network initialization failed: {}"};
        case K::BlobStorageInit: return {"BlobStorageInit", "Blob storage initialization failed: {}"};
        case K::SettingsInit: return {"SettingsInit", "Settings repository initialization failed: {}"};
        case K::ConfigInit: return {"ConfigInit", "Configuration initialization failed: {}"};
        case K::ThumbnailInit: return {"ThumbnailInit", "Thumbnail generator initialization failed: {}"};
    }
    // Reached only by a value outside the listed kinds, which is then reported as a configuration
    // error.
    return {"ConfigInit", "Configuration initialization failed: {}"};
}
}  // namespace

// fmt::runtime is needed because the format string is picked at run time. Braces inside text are
// printed as they are, since text is an argument and not the format.
std::string BootstrapInitError::to_string() const { return fmt::format(fmt::runtime(info(kind).display), text); }

std::string BootstrapInitError::debug() const { return fmt::format("{}({})", info(kind).name, td_core::debug_quoted(text)); }

std::string AppDirsError::to_string() const {
    switch (kind) {
        case Kind::DataLocalDirUnavailable: return "system data-local directory unavailable";
        case Kind::CacheDirUnavailable: return "system cache directory unavailable";
        case Kind::Platform: return "platform error: " + text;
    }
    return {};
}

std::string AppDirsError::debug() const {
    switch (kind) {
        case Kind::DataLocalDirUnavailable: return "DataLocalDirUnavailable";
        case Kind::CacheDirUnavailable: return "CacheDirUnavailable";
        case Kind::Platform: return "Platform(" + td_core::debug_quoted(text) + ")";
    }
    return {};
}

}  // namespace td_bootstrap

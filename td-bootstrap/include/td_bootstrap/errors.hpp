#pragma once
#include <cstdint>
#include <string>

namespace td_bootstrap {

// A failure of start-up wiring; the text already holds the details.
struct BootstrapInitError {
    enum class Kind : std::uint8_t {
        DatabaseInit,
        SecureStorageInit,
        ClipboardInit,
        NetworkInit,
        BlobStorageInit,
        SettingsInit,
        ConfigInit,
        ThumbnailInit,
    };
    Kind kind;
    std::string text;

    std::string to_string() const;
    // Variant name and the quoted text: ConfigInit("...").
    std::string debug() const;
};

// The directories of the profile could not be found.
struct AppDirsError {
    enum class Kind : std::uint8_t { DataLocalDirUnavailable, CacheDirUnavailable, Platform };
    Kind kind;
    std::string text;  // Platform only

    std::string to_string() const;
    std::string debug() const;
};

}  // namespace td_bootstrap

#pragma once
// Stand-in for the node identity store until the peer transport exists: a fingerprint of the
// real form, made once and kept in a private file of the profile, so the owner's member row
// stays recognisable as this device across restarts.

#include <filesystem>
#include <mutex>

#include "td_core/ports/local_identity.hpp"

namespace td_infra::network::local_identity_placeholder {

class FileLocalIdentity final : public td_core::ports::LocalIdentityPort {
public:
    // `path` is the file that holds the 16 characters, e.g. in the vault directory.
    explicit FileLocalIdentity(std::filesystem::path path) : path_(std::move(path)) {}

    // The file's name in the vault directory.
    static constexpr const char* kFileName = "local_identity_fingerprint.txt";

    Result<td_core::IdentityFingerprint> create() override;
    Result<td_core::IdentityFingerprint> ensure() override;
    Result<std::optional<td_core::IdentityFingerprint>> get_current_fingerprint() override;

private:
    std::expected<std::optional<td_core::IdentityFingerprint>, td_core::LocalIdentityError> read() const;
    std::expected<td_core::IdentityFingerprint, td_core::LocalIdentityError> generate_and_store();

    std::filesystem::path path_;
    std::mutex mutex_;
};

}  // namespace td_infra::network::local_identity_placeholder

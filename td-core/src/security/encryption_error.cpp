/*
 * Words encryption errors for display and debug output, and builds and wipes master keys.
 * from_bytes reports a wrong length as an invalid parameter error, which links the two halves. Key
 * bytes are cleared from the working copy after use and from each key object when it is destroyed.
 */
#include "td_core/security/encryption_error.hpp"

#include <fmt/format.h>

#include "td_core/security/master_key.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace td_core {

std::string EncryptionError::to_string() const {
    switch (kind_) {
        case Kind::NotInitialized: return "encryption is not initialized";
        case Kind::Locked: return "encryption is locked";
        case Kind::WrongPassphrase: return "wrong passphrase";
        case Kind::UnsupportedKeySlotVersion: return "unsupported keyslot version";
        case Kind::UnsupportedBlobVersion: return "unsupported blob format version";
        case Kind::CorruptedKeySlot: return "corrupted keyslot data";
        case Kind::CorruptedBlob: return "corrupted encrypted blob";
        case Kind::CryptoFailure: return "internal crypto failure";
        case Kind::InvalidKey: return "invalid key";
        // Here and in KeyringError the stored text is appended; the other kinds have fixed
        // messages.
        case Kind::InvalidParameter: return "invalid parameter: " + text_;
        case Kind::KdfFailed: return "KDF operation failed";
        case Kind::UnsupportedKdfAlgorithm: return "unsupported KDF algorithm";
        case Kind::EncryptFailed: return "encryption failed";
        case Kind::KeyNotFound: return "key material not found";
        case Kind::KeyMaterialCorrupt: return "key material is corrupt";
        case Kind::KeyringError: return "other encryption error: " + text_;
        case Kind::PermissionDenied: return "permission denied for key material access";
        case Kind::IoFailure: return "I/O failure during key material access";
        case Kind::UnsupportedVersion: return "unsupported version for key material";
    }
    return {};
}

std::string EncryptionError::debug() const {
    // Indexed by the numeric value of the kind, so the names must keep the enum's order and a new
    // kind needs its name at the same position.
    static constexpr const char* names[] = {
        "NotInitialized", "Locked", "WrongPassphrase", "UnsupportedKeySlotVersion", "UnsupportedBlobVersion",
        "CorruptedKeySlot", "CorruptedBlob", "CryptoFailure", "InvalidKey", "InvalidParameter", "KdfFailed",
        "UnsupportedKdfAlgorithm", "EncryptFailed", "KeyNotFound", "KeyMaterialCorrupt", "KeyringError",
        "PermissionDenied", "IoFailure", "UnsupportedVersion"};
    std::string name = names[static_cast<int>(kind_)];
    // The text goes in as it is, without the quotes and escapes of debug_quoted.
    if (kind_ == Kind::InvalidParameter || kind_ == Kind::KeyringError) name += "(" + text_ + ")";
    return name;
}

std::expected<MasterKey, EncryptionError> MasterKey::from_bytes(std::span<const std::uint8_t> bytes) {
    // This must come before the copy, which would otherwise overrun the fixed array or leave part
    // of it unset. The message gives only the lengths, so no key bytes reach the error.
    if (bytes.size() != kLength) {
        return std::unexpected(EncryptionError::invalid_parameter(
            fmt::format("invalid MasterKey length: expected {}, got {}", kLength, bytes.size())));
    }
    std::array<std::uint8_t, kLength> a;
    std::copy(bytes.begin(), bytes.end(), a.begin());
    MasterKey k(a);
    // The key object is built from this array, which would otherwise leave a second copy of the
    // key on the stack.
    tdlib::crypto::secure_zero(a);
    return k;
}

MasterKey::~MasterKey() { tdlib::crypto::secure_zero(bytes_); }

}  // namespace td_core

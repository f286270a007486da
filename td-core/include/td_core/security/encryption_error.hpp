#pragma once
// The one error of the key-material layer (session, key derivation and wrap, space access, key
// slot file).

#include <string>
#include <utility>

namespace td_core {

class EncryptionError {
public:
    enum class Kind {
        NotInitialized,
        Locked,
        WrongPassphrase,
        UnsupportedKeySlotVersion,
        UnsupportedBlobVersion,
        CorruptedKeySlot,
        CorruptedBlob,
        CryptoFailure,
        InvalidKey,
        InvalidParameter,  // carries a text
        KdfFailed,
        UnsupportedKdfAlgorithm,
        EncryptFailed,
        KeyNotFound,
        KeyMaterialCorrupt,
        KeyringError,  // carries a text
        PermissionDenied,
        IoFailure,
        UnsupportedVersion,
    };

    EncryptionError(Kind kind) : kind_(kind) {}  // NOLINT: variants read naturally as values
    static EncryptionError invalid_parameter(std::string text) { return {Kind::InvalidParameter, std::move(text)}; }
    static EncryptionError keyring_error(std::string text) { return {Kind::KeyringError, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string to_string() const;
    // The variant name, with the carried text in parentheses for the two text variants.
    std::string debug() const;

    friend bool operator==(const EncryptionError&, const EncryptionError&) = default;

private:
    EncryptionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace td_core

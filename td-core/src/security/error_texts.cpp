/*
 * Turns the security ports' error values into text in two forms: to_string() gives a phrase for a
 * person to read, debug() gives the variant's name, with carried text quoted in parentheses. Each
 * method switches on kind, and kind alone decides whether the carried text is shown, so text set
 * on a kind with a fixed phrase is dropped. The two forms of one error have separate switches, and
 * a new kind needs a case in both.
 */
#include "td_core/security/cipher_ports.hpp"
#include "td_core/security/key_migration_port.hpp"
#include "td_core/security/secure_storage_port.hpp"
#include "td_core/security/space_access_port.hpp"

#include "td_core/ids.hpp"

namespace td_core {

namespace {

// debug_quoted does the quoting of the text; this adds just the variant name and the parentheses
// around it.
std::string with_text(const char* variant, const std::string& text) {
    return std::string(variant) + "(" + debug_quoted(text) + ")";
}

}  // namespace

// Each kind here appends message, so an empty message leaves a text that ends in ": ".
std::string SecureStorageError::to_string() const {
    switch (kind) {
        case Kind::Unavailable: return "secure storage unavailable: " + message;
        case Kind::AccessDenied: return "secure storage access denied: " + message;
        case Kind::DataCorrupt: return "secure storage data corrupt: " + message;
        case Kind::Failed: return "secure storage failed: " + message;
    }
    // Reached only if kind holds a value outside the cases above, for example after a cast.
    // Without a return here that would run off the end of a non-void function, which is undefined
    // behaviour.
    return {};
}

// Only Internal shows message; the other kinds are fully told by their phrase.
std::string SpaceAccessError::to_string() const {
    switch (kind) {
        case Kind::NotInitialized: return "space not initialized";
        case Kind::AlreadyInitialized: return "space already initialized";
        case Kind::WrongPassphrase: return "wrong passphrase";
        case Kind::NotUnlocked: return "space not unlocked";
        case Kind::KeyMaterialCorrupted: return "space key material corrupted or unsupported";
        case Kind::Internal: return "space access internal error: " + message;
    }
    return {};
}

// InvalidCiphertext has one phrase for damaged data and for an aad that does not match, so the
// text does not tell the two apart.
std::string BlobCipherError::to_string() const {
    switch (kind) {
        case Kind::InvalidCiphertext: return "invalid ciphertext or aad mismatch";
        case Kind::NotUnlocked: return "space session is no longer unlocked";
        case Kind::Internal: return "blob cipher internal error: " + message;
    }
    return {};
}

std::string TransferCipherError::to_string() const {
    switch (kind) {
        case Kind::NotUnlocked: return "encryption session is not unlocked";
        case Kind::InvalidFormat: return "invalid transfer payload format";
        case Kind::EncryptionFailed: return "transfer payload encryption failed";
        case Kind::DecryptionFailed: return "transfer payload decryption failed";
        case Kind::Internal: return "transfer cipher internal error: " + message;
    }
    return {};
}

// data changes its meaning with kind: it is the run_id for AlreadyExists and NotFound, and a
// failure message for Internal. InvalidCiphertext ignores it.
std::string KeyMigrationError::to_string() const {
    switch (kind) {
        case Kind::AlreadyExists: return "migration key already exists for run_id " + data;
        case Kind::NotFound: return "migration key not found for run_id " + data;
        case Kind::InvalidCiphertext: return "invalid ciphertext or aad mismatch";
        case Kind::Internal: return "key migration internal error: " + data;
    }
    return {};
}

std::string SecureStorageError::debug() const {
    switch (kind) {
        case Kind::Unavailable: return with_text("Unavailable", message);
        case Kind::AccessDenied: return with_text("AccessDenied", message);
        case Kind::DataCorrupt: return with_text("DataCorrupt", message);
        case Kind::Failed: return with_text("Failed", message);
    }
    return {};
}

std::string SpaceAccessError::debug() const {
    switch (kind) {
        case Kind::NotInitialized: return "NotInitialized";
        case Kind::AlreadyInitialized: return "AlreadyInitialized";
        case Kind::WrongPassphrase: return "WrongPassphrase";
        case Kind::NotUnlocked: return "NotUnlocked";
        case Kind::KeyMaterialCorrupted: return "KeyMaterialCorrupted";
        case Kind::Internal: return with_text("Internal", message);
    }
    return {};
}

std::string BlobCipherError::debug() const {
    switch (kind) {
        case Kind::NotUnlocked: return "NotUnlocked";
        case Kind::InvalidCiphertext: return "InvalidCiphertext";
        case Kind::Internal: return with_text("Internal", message);
    }
    return {};
}

std::string TransferCipherError::debug() const {
    switch (kind) {
        case Kind::NotUnlocked: return "NotUnlocked";
        case Kind::InvalidFormat: return "InvalidFormat";
        case Kind::EncryptionFailed: return "EncryptionFailed";
        case Kind::DecryptionFailed: return "DecryptionFailed";
        case Kind::Internal: return with_text("Internal", message);
    }
    return {};
}

// data is quoted in the same way whether it is a run_id or a message, so the variant name is what
// tells a reader which one is shown.
std::string KeyMigrationError::debug() const {
    switch (kind) {
        case Kind::AlreadyExists: return with_text("AlreadyExists", data);
        case Kind::NotFound: return with_text("NotFound", data);
        case Kind::InvalidCiphertext: return "InvalidCiphertext";
        case Kind::Internal: return with_text("Internal", data);
    }
    return {};
}

}  // namespace td_core

/*
 * Fixes the user-facing and debug texts of the security error types, and the length rule for
 * master keys. The text tests build an error, convert it to a string and compare it with a
 * literal, so a reworded message has to be changed here too. The key test goes through the same
 * error type as the first table, which ties its message to the invalid-parameter prefix. No
 * storage, cipher or session is involved.
 */
#include <gtest/gtest.h>

#include "td_core/security/cipher_ports.hpp"
#include "td_core/security/key_migration_port.hpp"
#include "td_core/security/master_key.hpp"
#include "td_core/security/secure_storage_port.hpp"
#include "td_core/security/space_access_port.hpp"

namespace tests_security_errors_test {

using namespace td_core;

// A bare kind converts to an error without text, while kinds that carry text are made by named
// functions such as the one for invalid parameters.
TEST(SecurityErrors, EncryptionErrorTexts) {
    using K = EncryptionError::Kind;
    // An empty parameter text still leaves the prefix with its colon and space, since the two
    // parts are simply joined. The keyring row is worth noting: its message speaks of another
    // encryption error and does not mention the keyring.
    const std::vector<std::pair<EncryptionError, std::string>> cases = {
        {K::NotInitialized, "encryption is not initialized"},
        {K::Locked, "encryption is locked"},
        {K::WrongPassphrase, "wrong passphrase"},
        {K::UnsupportedKeySlotVersion, "unsupported keyslot version"},
        {K::UnsupportedBlobVersion, "unsupported blob format version"},
        {K::CorruptedKeySlot, "corrupted keyslot data"},
        {K::CorruptedBlob, "corrupted encrypted blob"},
        {K::CryptoFailure, "internal crypto failure"},
        {K::InvalidKey, "invalid key"},
        {EncryptionError::invalid_parameter(""), "invalid parameter: "},
        {K::KdfFailed, "KDF operation failed"},
        {K::UnsupportedKdfAlgorithm, "unsupported KDF algorithm"},
        {K::EncryptFailed, "encryption failed"},
        {K::KeyNotFound, "key material not found"},
        {K::KeyMaterialCorrupt, "key material is corrupt"},
        {EncryptionError::keyring_error("x"), "other encryption error: x"},
        {K::PermissionDenied, "permission denied for key material access"},
        {K::IoFailure, "I/O failure during key material access"},
        {K::UnsupportedVersion, "unsupported version for key material"},
    };
    // The whole text is compared, so punctuation and trailing spaces count.
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
    // The debug form does name the keyring kind, which tells it apart where the message does not.
    // The text stands in parentheses without quotes, unlike the debug forms of the port errors
    // tested further down.
    EXPECT_EQ(EncryptionError::keyring_error("x").debug(), "KeyringError(x)");
    // A kind without text prints as its name alone, with no empty parentheses.
    EXPECT_EQ(EncryptionError(K::KeyNotFound).debug(), "KeyNotFound");
}

// These errors are plain aggregates of a kind and a text, unlike the encryption error above with
// its converting constructor.
TEST(SecurityErrors, PortErrorTexts) {
    // Strings are produced while the table is built, which lets unrelated error types share one
    // list. Where a kind has a fixed message, its text is passed as empty; otherwise the text
    // follows a prefix, and for two migration errors it is the run id. Similar kinds are worded
    // differently per type: three of these types have a not-unlocked kind, each with its own
    // sentence. The invalid-ciphertext message, by contrast, is the same for blob ciphers and key
    // migration.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {SecureStorageError{SecureStorageError::Kind::Unavailable, "a"}.to_string(), "secure storage unavailable: a"},
        {SecureStorageError{SecureStorageError::Kind::AccessDenied, "a"}.to_string(), "secure storage access denied: a"},
        {SecureStorageError{SecureStorageError::Kind::DataCorrupt, "a"}.to_string(), "secure storage data corrupt: a"},
        {SecureStorageError{SecureStorageError::Kind::Failed, "a"}.to_string(), "secure storage failed: a"},
        {SpaceAccessError{SpaceAccessError::Kind::NotInitialized, ""}.to_string(), "space not initialized"},
        {SpaceAccessError{SpaceAccessError::Kind::AlreadyInitialized, ""}.to_string(), "space already initialized"},
        {SpaceAccessError{SpaceAccessError::Kind::WrongPassphrase, ""}.to_string(), "wrong passphrase"},
        {SpaceAccessError{SpaceAccessError::Kind::NotUnlocked, ""}.to_string(), "space not unlocked"},
        {SpaceAccessError{SpaceAccessError::Kind::KeyMaterialCorrupted, ""}.to_string(),
         "space key material corrupted or unsupported"},
        {SpaceAccessError::internal("m").to_string(), "space access internal error: m"},
        {BlobCipherError{BlobCipherError::Kind::InvalidCiphertext, ""}.to_string(), "invalid ciphertext or aad mismatch"},
        {BlobCipherError{BlobCipherError::Kind::NotUnlocked, ""}.to_string(), "space session is no longer unlocked"},
        {BlobCipherError{BlobCipherError::Kind::Internal, "m"}.to_string(), "blob cipher internal error: m"},
        {TransferCipherError{TransferCipherError::Kind::NotUnlocked, ""}.to_string(), "encryption session is not unlocked"},
        {TransferCipherError{TransferCipherError::Kind::InvalidFormat, ""}.to_string(), "invalid transfer payload format"},
        {TransferCipherError{TransferCipherError::Kind::EncryptionFailed, ""}.to_string(),
         "transfer payload encryption failed"},
        {TransferCipherError{TransferCipherError::Kind::DecryptionFailed, ""}.to_string(),
         "transfer payload decryption failed"},
        {TransferCipherError{TransferCipherError::Kind::Internal, "m"}.to_string(), "transfer cipher internal error: m"},
        {KeyMigrationError{KeyMigrationError::Kind::AlreadyExists, "r"}.to_string(),
         "migration key already exists for run_id r"},
        {KeyMigrationError{KeyMigrationError::Kind::NotFound, "r"}.to_string(), "migration key not found for run_id r"},
        {KeyMigrationError{KeyMigrationError::Kind::InvalidCiphertext, ""}.to_string(), "invalid ciphertext or aad mismatch"},
        {KeyMigrationError{KeyMigrationError::Kind::Internal, "m"}.to_string(), "key migration internal error: m"},
    };
    // A failure shows both strings, which is enough to find the row, as the rows have no label.
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(MasterKey, OnlyThirtyTwoBytes) {
    // One byte short, one byte long, and empty. Longer input is refused and not cut down to 32.
    for (std::size_t n : {31u, 33u, 0u}) {
        // Parentheses are needed: they make n bytes of value 7, whereas braces would make a
        // two-element list of n and 7.
        auto k = MasterKey::from_bytes(std::vector<std::uint8_t>(n, 7));
        ASSERT_FALSE(k);
        // The message repeats the actual length, so 31 bytes end in "expected 32, got 31".
        EXPECT_EQ(k.error().to_string(),
                  "invalid parameter: invalid MasterKey length: expected 32, got " + std::to_string(n));
    }
    auto k = MasterKey::from_bytes(std::vector<std::uint8_t>(32, 7));
    // Stops the test before the result is dereferenced below.
    ASSERT_TRUE(k);
    // Index 31 is the last byte, so reading it shows that the fill value reached the end of the
    // key.
    EXPECT_EQ(k->bytes()[31], 7);
}

// Debug output is the kind's name, followed by the text in quotes and parentheses for kinds that
// carry one.
TEST(SecurityErrorTexts, DebugFormsNameTheVariantAndQuoteTheText) {
    using namespace td_core;
    // The first row holds quotes and a newline, and its raw literal expects them escaped, so a
    // multi-line cause stays on one line. Kinds with a fixed message print the name without
    // parentheses even though the aggregate still holds an empty text. For a missing migration key
    // the run id appears quoted, without the sentence its message has.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {SecureStorageError{SecureStorageError::Kind::AccessDenied, "no \"key\"\n"}.debug(), R"(AccessDenied("no \"key\"\n"))"},
        {SpaceAccessError{SpaceAccessError::Kind::WrongPassphrase, ""}.debug(), "WrongPassphrase"},
        {SpaceAccessError::internal("m").debug(), R"(Internal("m"))"},
        {BlobCipherError{BlobCipherError::Kind::NotUnlocked, ""}.debug(), "NotUnlocked"},
        {BlobCipherError{BlobCipherError::Kind::Internal, "m"}.debug(), R"(Internal("m"))"},
        {TransferCipherError{TransferCipherError::Kind::DecryptionFailed, ""}.debug(), "DecryptionFailed"},
        {KeyMigrationError{KeyMigrationError::Kind::NotFound, "r"}.debug(), R"(NotFound("r"))"},
        {KeyMigrationError{KeyMigrationError::Kind::InvalidCiphertext, ""}.debug(), "InvalidCiphertext"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace tests_security_errors_test

/*
 * Checks the sealing of payloads with XChaCha20-Poly1305. Sealing returns a record with a new
 * nonce, the ciphertext and a fingerprint of the associated data; opening takes the nonce and
 * ciphertext together with the same key and associated data, and gives one error for whatever does
 * not fit.
 */
#include "td_infra/security/payload_seal.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "tdlib/blake3/blake3.hpp"

namespace security_payload_seal_test {

namespace seal = td_infra::security::payload_seal;
using td_infra_test::bytes;

TEST(PayloadSeal, SealsWithFingerprintAndOpens) {
    const auto key = tdlib::crypto::random_array<32>();
    const auto aad = bytes("td:inline:v1|e1|r1");
    auto a = seal::seal_payload(key, bytes("hello"), aad);
    auto b = seal::seal_payload(key, bytes("hello"), aad);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->version, "V1");
    EXPECT_EQ(a->aead, "XChaCha20Poly1305");
    EXPECT_EQ(a->nonce.size(), 24u);
    // Five payload bytes plus the 16-byte tag.
    EXPECT_EQ(a->ciphertext.size(), 5u + 16u);
    // The nonce must be new for each call, because using one twice under the same key would break
    // the cipher's guarantees.
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    const auto digest = tdlib::blake3::hash(aad);
    // The fingerprint is the first 16 bytes of the BLAKE3 hash of the associated data.
    EXPECT_EQ(*a->aad_fingerprint, std::vector<std::uint8_t>(digest.begin(), digest.begin() + 16));
    // Empty associated data still gets a fingerprint.
    auto e = seal::seal_payload(key, {}, {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->aad_fingerprint->size(), 16u);
    // An empty payload leaves just the tag.
    EXPECT_EQ(e->ciphertext.size(), 16u);

    // The fingerprint is not passed in; the associated data itself is what the tag is checked
    // against.
    auto opened = seal::open_payload(key, a->nonce, a->ciphertext, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, bytes("hello"));
}

TEST(PayloadSeal, OpenFailures) {
    const auto key = tdlib::crypto::random_array<32>();
    auto sealed = *seal::seal_payload(key, bytes("secret"), bytes("aad"));
    auto other = key;
    other[3] ^= 1;
    auto short_nonce = sealed.nonce;
    short_nonce.pop_back();
    auto long_nonce = sealed.nonce;
    long_nonce.push_back(0);
    // Each call changes one thing from a set that would open: the associated data, one bit of the
    // key, a nonce of 23 bytes, a nonce of 25 bytes, and a ciphertext cut to 10 bytes, shorter
    // than its tag.
    const std::vector<std::expected<std::vector<std::uint8_t>, seal::AeadError>> results = {
        seal::open_payload(key, sealed.nonce, sealed.ciphertext, bytes("aae")),
        seal::open_payload(other, sealed.nonce, sealed.ciphertext, bytes("aad")),
        seal::open_payload(key, short_nonce, sealed.ciphertext, bytes("aad")),
        seal::open_payload(key, long_nonce, sealed.ciphertext, bytes("aad")),
        seal::open_payload(key, sealed.nonce, std::span(sealed.ciphertext).first(10), bytes("aad")),
    };
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), seal::AeadError::DecryptFailed);
    }
    EXPECT_EQ(seal::to_string(seal::AeadError::DecryptFailed),
              "AEAD decryption failed (key mismatch / corrupted ciphertext)");
    EXPECT_EQ(seal::to_string(seal::AeadError::EncryptFailed), "AEAD encryption failed");
    EXPECT_EQ(seal::to_string(seal::AeadError::InvalidKey), "invalid key length");
}

}  // namespace security_payload_seal_test

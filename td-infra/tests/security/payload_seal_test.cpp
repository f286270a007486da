#include "td_infra/security/payload_seal.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "tdlib/blake3/blake3.hpp"

namespace bca = td_infra::security::blob_cipher_adapter;
using td_infra_test::bytes;

TEST(PayloadSeal, SealsWithFingerprintAndOpens) {
    const auto key = tdlib::crypto::random_array<32>();
    const auto aad = bytes("td:inline:v1|e1|r1");
    auto a = bca::seal_payload(key, bytes("hello"), aad);
    auto b = bca::seal_payload(key, bytes("hello"), aad);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->version, "V1");
    EXPECT_EQ(a->aead, "XChaCha20Poly1305");
    EXPECT_EQ(a->nonce.size(), 24u);
    EXPECT_EQ(a->ciphertext.size(), 5u + 16u);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    const auto digest = tdlib::blake3::hash(aad);
    EXPECT_EQ(*a->aad_fingerprint, std::vector<std::uint8_t>(digest.begin(), digest.begin() + 16));
    // Empty associated data still gets a fingerprint.
    auto e = bca::seal_payload(key, {}, {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->aad_fingerprint->size(), 16u);
    EXPECT_EQ(e->ciphertext.size(), 16u);

    auto opened = bca::open_payload(key, a->nonce, a->ciphertext, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, bytes("hello"));
}

TEST(PayloadSeal, OpenFailures) {
    const auto key = tdlib::crypto::random_array<32>();
    auto sealed = *bca::seal_payload(key, bytes("secret"), bytes("aad"));
    auto other = key;
    other[3] ^= 1;
    auto short_nonce = sealed.nonce;
    short_nonce.pop_back();
    auto long_nonce = sealed.nonce;
    long_nonce.push_back(0);
    const std::vector<std::expected<std::vector<std::uint8_t>, bca::AeadError>> results = {
        bca::open_payload(key, sealed.nonce, sealed.ciphertext, bytes("aae")),
        bca::open_payload(other, sealed.nonce, sealed.ciphertext, bytes("aad")),
        bca::open_payload(key, short_nonce, sealed.ciphertext, bytes("aad")),
        bca::open_payload(key, long_nonce, sealed.ciphertext, bytes("aad")),
        bca::open_payload(key, sealed.nonce, std::span(sealed.ciphertext).first(10), bytes("aad")),
    };
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), bca::AeadError::DecryptFailed);
    }
    EXPECT_EQ(bca::to_string(bca::AeadError::DecryptFailed),
              "AEAD decryption failed (key mismatch / corrupted ciphertext)");
    EXPECT_EQ(bca::to_string(bca::AeadError::EncryptFailed), "AEAD encryption failed");
    EXPECT_EQ(bca::to_string(bca::AeadError::InvalidKey), "invalid key length");
}

/*
 * Seals short payloads with a session's key and checks that they open again only under the same
 * key and associated data. The fixture sets a key on one session, and the ciphers it builds borrow
 * that session, so rekeying or clearing it changes what later calls do. Sealed output is JSON
 * text; the tests parse it into a record, edit one part, serialize it again and try to decrypt the
 * result. Refusals are checked by message or by kind.
 */
#include "td_infra/security/blob_cipher_adapter.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "td_core/security/key_records_json.hpp"

namespace security_blob_cipher_adapter_test {

namespace bca = td_infra::security::blob_cipher_adapter;
using td_core::BlobCipherError;
using Kind = BlobCipherError::Kind;
using td_infra::security::session::EncryptionSession;
using td_infra_test::bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Fills all 32 bytes with v, so different values of v give different keys.
td_core::MasterKey key_of(std::uint8_t v) {
    std::array<std::uint8_t, 32> a;
    a.fill(v);
    return td_core::MasterKey(a);
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

class InlineCipher : public ::testing::Test {
protected:
    // The members are built before this body runs, so the cipher exists before the session has a
    // key and has to pick it up at call time.
    InlineCipher() { session.set_master_key(key_of(5)); }
    EncryptionSession session;
    bca::BlobCipherAdapter cipher{session};
    const Bytes aad = bytes("td:inline:v1|e1|r1");
};

}  // namespace

TEST_F(InlineCipher, GoldenJsonWithPredictableNonce) {
    // Shares the fixture's session but draws its nonce from a counter, which gives the bytes 0 to
    // 23 expected below.
    bca::BlobCipherAdapter fixed(session, std::make_shared<td_infra_test::CountingRandom>());
    auto sealed = fixed.encrypt_now(bytes("hi"), aad);
    ASSERT_TRUE(sealed);
    const auto record = *td_core::encrypted_blob_from_json(text(*sealed));
    // Computes the ciphertext separately from the adapter, with the nonce read back from the
    // record, so the comparison covers key, nonce and associated data together.
    auto expected_ct = tdlib::crypto::aead_seal(key_of(5).bytes(), std::span<const std::uint8_t, 24>(record.nonce.data(), 24),
                                                bytes("hi"), aad);
    std::string ct;
    for (auto b : expected_ct) ct += (ct.empty() ? "" : ",") + std::to_string(b);
    const auto fp = td_infra::security::payload_seal::aad_fingerprint(aad);
    std::string fps;
    for (auto b : fp) fps += (fps.empty() ? "" : ",") + std::to_string(b);
    EXPECT_EQ(text(*sealed),
              R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23],"ciphertext":[)" +
                  ct + R"(],"aad_fingerprint":[)" + fps + "]}");
}

TEST_F(InlineCipher, RoundTripsAndRefusals) {
    auto a = cipher.encrypt_now(bytes("secret"), aad);
    auto b = cipher.encrypt_now(bytes("secret"), aad);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*cipher.decrypt_now(*a, aad), bytes("secret"));
    EXPECT_EQ(*cipher.decrypt_now(*b, aad), bytes("secret"));
    auto empty = cipher.encrypt_now({}, aad);
    // An empty plaintext still carries the 16-byte authentication tag.
    EXPECT_EQ(td_core::encrypted_blob_from_json(text(*empty))->ciphertext.size(), 16u);
    EXPECT_TRUE(cipher.decrypt_now(*empty, aad)->empty());

    auto record = *td_core::encrypted_blob_from_json(text(*a));
    // Edits a copy, so each case differs from the good record in one field only.
    auto with = [&](auto edit) {
        auto r = record;
        edit(r);
        return td_core::encrypted_blob_to_json(r);
    };
    // The first row holds unmodified bytes; its name makes the loop pass different associated
    // data.
    const std::vector<std::pair<std::string, Bytes>> invalid = {
        {"other aad", *a},
        {"plain text", bytes("just some text")},
        {"version V2", with([](auto& r) { r.version = "V2"; })},
        {"lower-case aead", with([](auto& r) { r.aead = "xchacha20poly1305"; })},
        {"nonce 23", with([](auto& r) { r.nonce.pop_back(); })},
        {"nonce 25", with([](auto& r) { r.nonce.push_back(0); })},
        {"ciphertext changed", with([](auto& r) { r.ciphertext[0] ^= 1; })},
    };
    for (const auto& [name, sealed] : invalid) {
        auto r = cipher.decrypt_now(sealed, name == "other aad" ? bytes("td:inline:v1|e2|r1") : aad);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().to_string(), "invalid ciphertext or aad mismatch") << name;
    }
    // The fingerprint is informational only.
    EXPECT_TRUE(cipher.decrypt_now(with([](auto& r) { r.aad_fingerprint = std::nullopt; }), aad));
    EXPECT_TRUE(cipher.decrypt_now(with([](auto& r) { (*r.aad_fingerprint)[0] ^= 1; }), aad));

    // Another key.
    session.set_master_key(key_of(6));
    // The value was sealed under key 5, and the same cipher object now sees key 6.
    EXPECT_EQ(cipher.decrypt_now(*a, aad).error().kind, Kind::InvalidCiphertext);
}

TEST_F(InlineCipher, EverySealedByteMatters) {
    const Bytes sealed = *cipher.encrypt_now(bytes("abc"), aad);
    const auto record = *td_core::encrypted_blob_from_json(text(sealed));
    // Flip each byte of the nonce and ciphertext arrays (the fingerprint is not checked).
    for (std::size_t i = 0; i < record.nonce.size() + record.ciphertext.size(); ++i) {
        auto r = record;
        if (i < r.nonce.size()) {
            r.nonce[i] ^= 0x10;
        } else {
            // With a 24-byte nonce, i = 24 lands on ciphertext[0]. Three plaintext bytes plus the
            // tag make 19, so i ends at 42.
            r.ciphertext[i - r.nonce.size()] ^= 0x10;
        }
        EXPECT_FALSE(cipher.decrypt_now(td_core::encrypted_blob_to_json(r), aad)) << i;
    }
    // And each byte of the JSON text itself: it either stops parsing or changes a checked value.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes bad = sealed;
        // Flipping the low bit turns a digit into another digit, such as 2 into 3, so the text
        // often still parses.
        bad[i] ^= 0x01;
        auto r = cipher.decrypt_now(bad, aad);
        if (r) {
            // Only a change inside the fingerprint or to insignificant text may still open.
            const auto rec = td_core::encrypted_blob_from_json(text(bad));
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->nonce, record.nonce) << i;
            EXPECT_EQ(rec->ciphertext, record.ciphertext) << i;
        }
    }
}

TEST_F(InlineCipher, LockedSession) {
    session.clear();
    // "{}" is no valid record, yet the locked error is expected, so the session check must come
    // before parsing.
    for (auto r : {cipher.encrypt_now(bytes("x"), aad), cipher.decrypt_now(bytes("{}"), aad)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "space session is no longer unlocked");
    }
    // The coroutine interface must report the same locked state as the direct calls.
    auto via_port = td_infra_test::run(cipher.encrypt("space", bytes("x"), aad));
    EXPECT_EQ(via_port.error().kind, Kind::NotUnlocked);
}

}  // namespace security_blob_cipher_adapter_test

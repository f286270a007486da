/*
 * Checks how a passphrase becomes a key-encryption key, how that key wraps the master key, how
 * slots and keys are stored per profile, and how a passphrase verifier is laid out. The derivation
 * and wrapping functions are tested on their own; the storage tests run a service over an
 * in-memory secret store and a slot file in a temporary directory. Known answers come from the
 * argon2 tool or from a direct Argon2id call. Several tests read the stored values or the file
 * directly, so names and layout are pinned as well as behaviour.
 */
#include "td_infra/security/key_material.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/memory_secrets.hpp"
#include "support/run.hpp"
#include "td_core/security/key_records_json.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace security_key_material_test {

namespace km = td_infra::security::key_material;
using td_core::EncryptionError;
using EK = EncryptionError::Kind;
using td_infra_test::run;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Memory in KiB, passes and lanes. 256 KiB in one pass keeps the tests fast and is still above
// Argon2's minimum of 8 KiB per lane, 32 KiB for four lanes.
const td_core::KdfParams kCheap{"Argon2id", {256, 1, 4}};

// Two calls with the same profile must give equal slots, because KeySlotOperations compares a
// loaded slot with a newly built one. That is why the keys and the salt are fixed and each call
// starts its own CountingRandom.
td_core::KeySlot slot_for(const std::string& profile) {
    km::Kek kek;
    td_core::KeySlot slot{"V1", {profile}, kCheap, Bytes(16, 3), std::nullopt};
    td_infra_test::CountingRandom rng;
    slot.wrapped_master_key = *km::wrap_master_key(kek, td_core::MasterKey(std::array<std::uint8_t, 32>{}), rng);
    return slot;
}

class KeyMaterial : public ::testing::Test {
protected:
    td_test::TempDir tmp;
    std::shared_ptr<td_infra_test::MemorySecrets> secrets = std::make_shared<td_infra_test::MemorySecrets>();
    // The vault directory does not exist when a test starts, so the first successful store also
    // has to create it.
    std::shared_ptr<td_infra::fs::key_slot_store::FileKeySlotStore> slots =
        std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(tmp / "vault/keyslot.json");
    km::KeyMaterialService service{secrets, slots};
    const td_core::KeyScope scope{"default"};
};

}  // namespace

TEST(KeyDerivation, ChecksInOrder) {
    const Bytes salt(16, 1);
    struct Case {
        td_core::KdfParams params;
        Bytes salt;
        std::string prefix;
    };
    // Each case breaks one thing: the algorithm name, which is matched with its exact case; zero
    // lanes; zero passes; 16 KiB where four lanes need at least 32; and a salt of 7 bytes where
    // Argon2 needs at least 8.
    const std::vector<Case> cases = {
        {{"argon2id", {256, 1, 4}}, salt, "unsupported KDF algorithm: argon2id"},
        {{"Argon2id", {256, 1, 0}}, salt, "argon2 params: "},
        {{"Argon2id", {256, 0, 4}}, salt, "argon2 params: "},
        {{"Argon2id", {16, 1, 4}}, salt, "argon2 params: memory"},
        {{"Argon2id", {256, 1, 4}}, Bytes(7, 1), "argon2 hash: "},
    };
    for (const auto& c : cases) {
        auto r = km::derive_kek("pw", c.salt, c.params);
        ASSERT_FALSE(r) << c.prefix;
        // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
        // the library's own wording after it open.
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    }
    EXPECT_EQ(km::kDefaultKdfParams, (td_core::KdfParams{"Argon2id", {131072, 3, 4}}));
}

TEST(KeyDerivation, RealParametersMatchTheArgon2Tool) {
    if (!td_test::have_tool("argon2")) GTEST_SKIP() << "argon2 is not installed";
    const std::string salt = "0123456789abcdef";
    auto kek = km::derive_kek("correct horse battery staple", tdlib::crypto::as_bytes(salt), km::kDefaultKdfParams);
    ASSERT_TRUE(kek);
    td_test::ChildOptions o;
    // These numbers repeat kDefaultKdfParams by hand (3 passes, 131072 KiB, 4 lanes, 32 bytes out)
    // and have to change together with it. With -r the tool prints only the hash in hex.
    o.argv = {"/usr/bin/argon2", salt, "-id", "-t", "3", "-k", "131072", "-p", "4", "-l", "32", "-r"};
    o.in = td_test::StdStream::Pipe;
    // No newline at the end: the tool takes its whole input as the password, so a newline would
    // change the hash.
    o.stdin_data = "correct horse battery staple";
    auto r = td_test::run_child(o, std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string hex;
    for (auto b : kek->view()) hex += fmt::format("{:02x}", b);
    // 32 bytes make 64 hex digits; the cut drops the newline that follows them.
    EXPECT_EQ(hex, r.out.substr(0, 64));
}

TEST(KeyWrap, WrapAndUnwrap) {
    // Both keys use the same salt and parameters, so only the passphrase tells them apart.
    const auto kek = *km::derive_kek("right", Bytes(16, 2), kCheap);
    const auto other = *km::derive_kek("wrong", Bytes(16, 2), kCheap);
    const td_core::MasterKey master(tdlib::crypto::random_array<32>());
    auto wrapped = km::wrap_master_key(kek, master);
    ASSERT_TRUE(wrapped);
    // 32 key bytes plus the 16-byte tag.
    EXPECT_EQ(wrapped->blob.ciphertext.size(), 48u);
    EXPECT_FALSE(wrapped->blob.aad_fingerprint);
    const auto json = td_core::encrypted_blob_to_json(wrapped->blob);
    // An absent fingerprint is left out of the JSON altogether, not written as null.
    EXPECT_EQ(std::string(json.begin(), json.end()).find("aad_fingerprint"), std::string::npos);
    EXPECT_EQ(*km::unwrap_master_key(kek, wrapped->blob), master);

    auto short_ct = wrapped->blob;
    // Ten bytes are fewer than the tag alone, so there is nothing that could be opened.
    short_ct.ciphertext.resize(10);
    auto sixteen = wrapped->blob;
    // Sealed properly under the right key, but holding 16 bytes instead of 32. It decrypts, so
    // only a check of the opened length can refuse it.
    sixteen.ciphertext = tdlib::crypto::aead_seal(kek.view(), std::span<const std::uint8_t, 24>(sixteen.nonce.data(), 24),
                                                  Bytes(16, 9), {});
    auto bad_nonce = wrapped->blob;
    bad_nonce.nonce.resize(12);
    for (const auto& [k, blob] : std::vector<std::pair<const km::Kek*, td_core::EncryptedBlob>>{
             {&other, wrapped->blob}, {&kek, short_ct}, {&kek, sixteen}, {&kek, bad_nonce}}) {
        auto r = km::unwrap_master_key(*k, blob);
        ASSERT_FALSE(r);
        // A wrong key, damaged data and a wrong length all give the same text, so callers cannot
        // tell them apart by the error.
        EXPECT_EQ(r.error(), "wrong passphrase");
    }
}

TEST_F(KeyMaterial, KeySlotOperations) {
    EXPECT_EQ(*run(service.keyslot_exists()), false);
    auto missing = run(service.delete_keyslot(scope));
    EXPECT_EQ(missing.error().kind(), EK::KeyNotFound);

    td_core::KeySlot without = slot_for("default");
    without.wrapped_master_key.reset();
    // A slot without a wrapped key could never be opened, so it is refused before any file is
    // made.
    EXPECT_EQ(run(service.store_keyslot(without)).error().kind(), EK::CorruptedKeySlot);
    EXPECT_FALSE(std::filesystem::exists(tmp / "vault/keyslot.json"));

    ASSERT_TRUE(run(service.store_keyslot(slot_for("default"))));
    EXPECT_EQ(*run(service.keyslot_exists()), true);
    EXPECT_EQ(*run(service.load_keyslot(scope)), slot_for("default"));

    // The file holds a single slot, so storing one for another profile replaces the first.
    ASSERT_TRUE(run(service.store_keyslot(slot_for("other"))));
    // The profile named inside the file is compared with the one asked for; a mismatch counts as
    // corrupt material, not as a missing slot.
    EXPECT_EQ(run(service.load_keyslot(scope)).error().kind(), EK::KeyMaterialCorrupt);
    EXPECT_EQ(run(service.delete_keyslot(scope)).error().kind(), EK::KeyMaterialCorrupt);
    EXPECT_TRUE(std::filesystem::exists(tmp / "vault/keyslot.json")) << "another profile's slot stays";
    ASSERT_TRUE(run(service.delete_keyslot({"other"})));
    EXPECT_EQ(*run(service.keyslot_exists()), false);
}

TEST_F(KeyMaterial, StoredKek) {
    EXPECT_EQ(run(service.load_kek(scope)).error().kind(), EK::KeyNotFound);
    const auto kek = *km::derive_kek("pw", Bytes(16, 1), kCheap);
    ASSERT_TRUE(run(service.store_kek(scope, kek)));
    // The secret's name is the fixed prefix followed by the profile id; keys already stored are
    // found again only while it stays the same.
    EXPECT_EQ(secrets->values.count("kek:v1:profile:default"), 1u);
    EXPECT_TRUE(std::ranges::equal(run(service.load_kek(scope))->view(), kek.view()));

    // One byte short, put straight into the store, so that the length check on loading is what
    // answers.
    secrets->values["kek:v1:profile:default"] = Bytes(31, 1);
    EXPECT_EQ(run(service.load_kek(scope)).error().to_string(),
              "other encryption error: invalid KEK material: invalid parameter: invalid KEK length: expected 32, got 31");
    // Deleting does not look at the value, so a key of the wrong length can still be removed.
    ASSERT_TRUE(run(service.delete_kek(scope)));
    EXPECT_TRUE(secrets->values.empty());

    using SE = td_core::SecureStorageError;
    // Unavailable and Failed become keyring errors that keep their message, while AccessDenied and
    // DataCorrupt become kinds of their own and drop it.
    const std::vector<std::pair<SE, EncryptionError>> mapping = {
        {{SE::Kind::Unavailable, "u"}, EncryptionError::keyring_error("u")},
        {{SE::Kind::AccessDenied, "d"}, EK::PermissionDenied},
        {{SE::Kind::DataCorrupt, "c"}, EK::KeyMaterialCorrupt},
        {{SE::Kind::Failed, "f"}, EncryptionError::keyring_error("f")},
    };
    for (const auto& [failure, expected] : mapping) {
        // The failure stays set in the store, so loading, storing and deleting all meet it and
        // must translate it alike.
        secrets->failure = failure;
        EXPECT_EQ(run(service.load_kek(scope)).error(), expected);
        EXPECT_EQ(run(service.store_kek(scope, kek)).error(), expected);
        EXPECT_EQ(run(service.delete_kek(scope)).error(), expected);
    }
}

TEST(PassphraseHasher, VerifierLayoutAndTexts) {
    km::Argon2PassphraseHasher h;
    auto v = h.hash_passphrase("hunter2");
    ASSERT_TRUE(v);
    // One version byte, 16 salt bytes and 32 bytes of Argon2id output: 1 + 16 + 32 = 49. The
    // output therefore starts at offset 17.
    ASSERT_EQ(v->size(), 49u);
    EXPECT_EQ((*v)[0], 1);
    // The embedded output is Argon2id (64 MiB, 3 passes, 4 lanes) over the embedded salt.
    auto expected = tdlib::crypto::argon2id(tdlib::crypto::as_bytes("hunter2"), std::span(*v).subspan(1, 16),
                                            {65536, 3, 4}, 32);
    EXPECT_TRUE(std::equal(expected->begin(), expected->end(), v->begin() + 17));
    EXPECT_EQ(*h.verify_passphrase("hunter2", *v), true);
    // A passphrase that does not match is an ordinary false; errors are kept for verifiers that
    // cannot be read.
    EXPECT_EQ(*h.verify_passphrase("hunter3", *v), false);
    EXPECT_NE(*h.hash_passphrase("hunter2"), *v) << "fresh salt";

    // The first byte here is 0, which is no supported version either, so the message shows that
    // the length is checked first.
    EXPECT_EQ(h.verify_passphrase("x", Bytes(48)).error(), "Invalid encoded hash length: expected 49, got 48");
    Bytes v2 = *v;
    // The length is still 49, so now the version check is what refuses it.
    v2[0] = 2;
    EXPECT_EQ(h.verify_passphrase("x", v2).error(), "Unsupported hash version: 2 (supported: 1)");
}

}  // namespace security_key_material_test

/*
 * Checks the temporary key of a migration run. Preparing a run stores a new 32-byte key and
 * returns the run id; encrypting and decrypting look the key up by that id, and discarding removes
 * it, after which nothing sealed in the run can be opened through the adapter. An in-memory secret
 * store lets the tests read the stored key, plant a bad one or make the store fail.
 */
#include "td_infra/security/key_migration_adapter.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/memory_secrets.hpp"
#include "support/run.hpp"
#include "td_core/security/key_records_json.hpp"

namespace security_key_migration_test {

using td_infra::security::key_migration_adapter::KeyMigrationAdapter;
using td_infra_test::bytes;
using td_infra_test::run;
using Bytes = std::vector<std::uint8_t>;

namespace {
std::string error_of(const auto& r) { return r ? "ok" : r.error().to_string(); }
}  // namespace

TEST(KeyMigration, RunLifecycle) {
    auto secrets = std::make_shared<td_infra_test::MemorySecrets>();
    // The fixed clock makes the middle part of the run id predictable; only the eight hex digits
    // after it vary.
    KeyMigrationAdapter adapter(secrets, [] { return std::int64_t{1700000000123}; });
    const std::string run_id = *run(adapter.prepare_migration_key());
    EXPECT_TRUE(std::regex_match(run_id, std::regex("mig-1700000000123-[0-9a-f]{8}"))) << run_id;
    ASSERT_EQ(secrets->values.at("migration_key:v1:" + run_id).size(), 32u);

    const Bytes aad = bytes("td:inline:v1|e1|r1");
    auto a = *run(adapter.encrypt_with_migration_key(run_id, bytes("payload"), aad));
    auto b = *run(adapter.encrypt_with_migration_key(run_id, bytes("payload"), aad));
    // The same payload sealed twice gives different records, and each still opens because it
    // carries what opening needs apart from the key and the associated data.
    EXPECT_NE(a, b);
    EXPECT_EQ(*run(adapter.decrypt_with_migration_key(run_id, a, aad)), bytes("payload"));
    EXPECT_EQ(*run(adapter.decrypt_with_migration_key(run_id, b, aad)), bytes("payload"));
    auto empty = *run(adapter.encrypt_with_migration_key(run_id, {}, aad));
    // An empty payload opens to an empty value, which is a success and not an error.
    EXPECT_TRUE(run(adapter.decrypt_with_migration_key(run_id, empty, aad))->empty());

    auto record = *td_core::encrypted_blob_from_json(std::string(a.begin(), a.end()));
    EXPECT_EQ(record.aad_fingerprint->size(), 16u);
    auto changed = record;
    // Flips a single bit of the ciphertext, enough for the tag not to match.
    changed.ciphertext[2] ^= 1;
    auto hyphen = record;
    // The ciphertext stays intact here and in the lower-case variant below; only the algorithm
    // name differs, and it has to match exactly.
    hyphen.aead = "XChaCha20-Poly1305";
    auto lower = record;
    lower.aead = "xchacha20poly1305";
    for (const Bytes& sealed : {td_core::encrypted_blob_to_json(changed), td_core::encrypted_blob_to_json(hyphen),
                                td_core::encrypted_blob_to_json(lower), bytes("not json")}) {
        // A record that cannot be parsed gets the same text as one that fails to open.
        EXPECT_EQ(error_of(run(adapter.decrypt_with_migration_key(run_id, sealed, aad))), "invalid ciphertext or aad mismatch");
    }
    // The event id in the associated data is e2 instead of e1; key and record are the right ones.
    EXPECT_EQ(error_of(run(adapter.decrypt_with_migration_key(run_id, a, bytes("td:inline:v1|e2|r1")))),
              "invalid ciphertext or aad mismatch");

    ASSERT_TRUE(run(adapter.discard_migration_key(run_id)));
    // Discarding twice succeeds, so cleaning up can be repeated after an interruption.
    ASSERT_TRUE(run(adapter.discard_migration_key(run_id)));
    EXPECT_EQ(error_of(run(adapter.encrypt_with_migration_key(run_id, bytes("x"), aad))),
              "migration key not found for run_id " + run_id);
    // The input is not even a record, yet the missing key is what gets reported: the key is looked
    // up before the input is parsed.
    EXPECT_EQ(error_of(run(adapter.decrypt_with_migration_key(run_id, bytes("garbage"), aad))),
              "migration key not found for run_id " + run_id);
}

TEST(KeyMigration, StoreProblems) {
    auto secrets = std::make_shared<td_infra_test::MemorySecrets>();
    KeyMigrationAdapter adapter(secrets);
    // Planted directly in the store, since prepare_migration_key makes 32-byte keys.
    secrets->values["migration_key:v1:short"] = Bytes(16, 1);
    EXPECT_EQ(error_of(run(adapter.encrypt_with_migration_key("short", bytes("x"), {}))),
              "key migration internal error: invalid migration key bytes: invalid parameter: invalid MasterKey length: "
              "expected 32, got 16");

    using SE = td_core::SecureStorageError;
    secrets->failure = SE{SE::Kind::Failed, "boom"};
    // The message names the get step, so preparing a key reads the store before it relies on it.
    EXPECT_EQ(error_of(run(adapter.prepare_migration_key())),
              "key migration internal error: secure_storage.get: secure storage failed: boom");
    EXPECT_EQ(error_of(run(adapter.discard_migration_key("r"))),
              "key migration internal error: secure_storage.delete: secure storage failed: boom");
}

}  // namespace security_key_migration_test

// Two devices, each with its own data directory and file secret store, join one space.
#include <gtest/gtest.h>

#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_platform/secure_storage/secure_storage.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"

namespace secure_storage_two_devices_test {

namespace {

using td_test::run;

// One device with its own files, secret store and session. Member order matters: `dir` is
// constructed before the constructor body uses it and outlives the members declared after it,
// while `adapter`, declared last, is destroyed first.
struct Device {
    Device() {
        auto store = td_platform::secure_storage::create_secure_storage(
            td_platform::capability::SecureStorageCapability::FileBasedKeystore, dir.path());
        secrets = std::move(store.value());
        auto slots = std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(
            td_infra::fs::key_slot_store::FileKeySlotStore::path_for_vault(dir / "vault"));
        // The key material service gets both stores: the secret store holds the key-encryption
        // key, the vault holds the key slot.
        adapter = std::make_unique<td_infra::security::space_access_adapter::SpaceAccessAdapter>(
            std::make_shared<td_infra::security::key_material::KeyMaterialService>(secrets, slots),
            std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(), session,
            td_core::KdfParams{"Argon2id", {1024, 1, 4}});
    }
    // Returns the whole file as text, so that two readings can be compared byte for byte.
    std::string keyslot() const { return td_test::read_file(dir / "vault/keyslot.json"); }
    std::string kek_file() const { return td_test::read_file(dir / "keyring" / kek_name); }

    // "kek:v1:profile:default" in hex, plus ".bin".
    const std::string kek_name = "6b656b3a76313a70726f66696c653a64656661756c74.bin";
    td_test::TempDir dir;
    std::shared_ptr<td_core::SecureStoragePort> secrets;
    td_infra::security::session::EncryptionSession session;
    std::unique_ptr<td_infra::security::space_access_adapter::SpaceAccessAdapter> adapter;
};

}  // namespace

// Follows a join from the offer through a failed and a good passphrase to the commit, then checks
// that the joiner can reopen the space by itself.
TEST(TwoDevices, JoinWithTheSponsorsOffer) {
    const td_core::SpaceId space("space");
    Device sponsor;
    Device joiner;
    ASSERT_TRUE(run(sponsor.adapter->initialize(space, "shared secret")));
    // The joiner starts with a space of its own, so there is an existing slot and key that a
    // failed join could damage.
    ASSERT_TRUE(run(joiner.adapter->initialize(td_core::SpaceId("own"), "joiner's own")));
    EXPECT_EQ(td_test::file_mode(joiner.dir / "keyring"), 0700u);
    EXPECT_EQ(td_test::file_mode(joiner.dir / "keyring" / joiner.kek_name), 0600u);
    EXPECT_EQ(td_test::file_mode(joiner.dir / "vault/keyslot.json"), 0600u);
    const std::string joiner_slot = joiner.keyslot();
    const std::string joiner_kek = joiner.kek_file();

    // The passphrase given here is not the sponsor's, yet the offer is made and later opens with
    // "shared secret".
    auto offer = run(sponsor.adapter->prepare_join_offer(space, "ignored"));
    ASSERT_TRUE(offer);

    auto wrong = run(joiner.adapter->derive_master_key_for_proof(*offer, "guess"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "wrong passphrase");
    EXPECT_EQ(joiner.keyslot(), joiner_slot) << "the joiner's key slot survives a wrong passphrase";
    EXPECT_EQ(joiner.kek_file(), joiner_kek) << "and so does its stored key-encryption key";

    // The same offer is used again: a wrong guess does not spend it.
    auto key = run(joiner.adapter->derive_master_key_for_proof(*offer, "shared secret"));
    ASSERT_TRUE(key) << key.error().to_string();
    // The outer dereference opens the result, the inner one the optional key inside it.
    const auto sponsor_key = **run(sponsor.adapter->current_master_key());
    EXPECT_EQ(*key, sponsor_key);
    // Once the sponsor's confirmation is recorded, the join takes the staged key.
    ASSERT_TRUE(run(joiner.adapter->commit_joined_key()));

    // The joiner is now a member like any other: it locks, resumes and unlocks on its own.
    ASSERT_TRUE(run(joiner.adapter->lock(space)));
    // Resuming takes no passphrase, so it has to work from what the joiner stored at the commit.
    ASSERT_TRUE(*run(joiner.adapter->try_resume_session(space)));
    // Locked again so that the unlock below is what brings the key back, not the resumed session.
    ASSERT_TRUE(run(joiner.adapter->lock(space)));
    ASSERT_TRUE(run(joiner.adapter->unlock(space, "shared secret")));
    // After the unlock with the sponsor's passphrase the joiner holds the sponsor's master key,
    // not the one from its own space.
    EXPECT_EQ(**run(joiner.adapter->current_master_key()), sponsor_key);
}

}  // namespace secure_storage_two_devices_test

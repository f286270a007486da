/*
 * Tests the adapter that creates, unlocks, resumes, resets and joins a space, with each device
 * given its own directory, secret store and session. The slot file holds the wrapped master key,
 * the secret store holds the key-encryption key, and the session holds the open master key:
 * initialising fills all three, locking empties only the session, and resuming refills it from the
 * other two. A join first stages a second slot and key beside the device's own; commit_joined_key
 * or settle_joined_key then puts them in the usual places or drops them. Failure tests plant bad
 * files, secrets or store errors and check what each of the three places holds afterwards.
 */
#include "td_infra/security/space_access_adapter.hpp"

#include <gtest/gtest.h>

#include "support/memory_secrets.hpp"
#include "support/run.hpp"
#include "td_core/security/key_records_json.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/search/search_key_derivation.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"

namespace security_space_access_test {

namespace km = td_infra::security::key_material;
using td_infra::security::space_access_adapter::SpaceAccessAdapter;
using td_core::SpaceAccessError;
using SK = SpaceAccessError::Kind;
using td_core::SpaceId;
using td_infra_test::run;
using Bytes = std::vector<std::uint8_t>;
namespace sfs = std::filesystem;

namespace {

// Small enough that the many derivations in these tests stay fast; the real default takes 128 MiB
// for each one.
const td_core::KdfParams kCheap{"Argon2id", {256, 1, 4}};

// Fails every lookup of the current profile, to show how operations that need the profile report
// it.
class FailingProfile final : public td_core::CurrentProfilePort {
public:
    boost::asio::awaitable<std::expected<std::string, td_core::CurrentProfileError>> current_profile() override {
        co_return std::unexpected(td_core::CurrentProfileError{});
    }
};

// One device: a data directory, a secret store and a session.
struct Device {
    // A port passed as current takes the place of the named profile. The adapter is built from the
    // stores, the port and the session, so it has to stay declared after them: members are built
    // in the order of declaration, not in the order written here.
    explicit Device(std::string profile = "default",
                    std::shared_ptr<td_core::CurrentProfilePort> current = nullptr)
        : profile_port(current ? current
                               : std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(profile)),
          adapter(std::make_shared<km::KeyMaterialService>(secrets, slots, staged_slots), profile_port, session, kCheap) {}

    td_test::TempDir dir;
    std::shared_ptr<td_infra_test::MemorySecrets> secrets = std::make_shared<td_infra_test::MemorySecrets>();
    // path_for_vault names the same file as keyslot() below, which the tests read and overwrite
    // directly.
    std::shared_ptr<td_infra::fs::key_slot_store::FileKeySlotStore> slots =
        std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(
            td_infra::fs::key_slot_store::FileKeySlotStore::path_for_vault(dir / "vault"));
    // The staged slot of a join goes into a second file, so that the device's own slot stays
    // untouched until the join is committed.
    std::shared_ptr<td_infra::fs::key_slot_store::FileKeySlotStore> staged_slots =
        std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(dir / "vault/keyslot.next.json");
    td_infra::security::session::EncryptionSession session;
    std::shared_ptr<td_core::CurrentProfilePort> profile_port;
    SpaceAccessAdapter adapter;

    sfs::path keyslot() const { return dir / "vault/keyslot.json"; }
    sfs::path staged() const { return dir / "vault/keyslot.next.json"; }
    // Tells only that a key is stored under the profile's name, not whether it fits the slot.
    bool has_kek(const std::string& profile = "default") const {
        return secrets->values.contains("kek:v1:profile:" + profile);
    }
};

// Gives "ok" for every result without an error, even one whose value is false or an empty
// optional, so tests that care about the value check it separately.
std::string error_of(const auto& r) { return r ? "ok" : r.error().to_string(); }

// A join as a sponsor's confirmation completes it: the offer's key staged, then committed.
std::string join(Device& d, const td_core::SponsorJoinOffer& offer, const std::string& passphrase) {
    auto derived = run(d.adapter.derive_master_key_for_proof(offer, passphrase));
    // A failed derivation is returned at once, without trying to commit.
    if (!derived) return derived.error().to_string();
    return error_of(run(d.adapter.commit_joined_key()));
}

const SpaceId kSpace("space");

}  // namespace

TEST(SpaceAccess, Lifecycle) {
    Device d;
    // Before a space exists, unlocking, checking the keychain and deriving a subkey are errors,
    // while resuming and asking for the master key succeed with nothing inside.
    EXPECT_EQ(error_of(run(d.adapter.unlock(kSpace, "pw"))), "space not initialized");
    EXPECT_FALSE(*run(d.adapter.try_resume_session(kSpace)));
    EXPECT_EQ(error_of(run(d.adapter.verify_keychain_access())), "space not initialized");
    EXPECT_FALSE(*run(d.adapter.current_master_key()));
    EXPECT_EQ(error_of(run(d.adapter.derive_subkey({}, {}))), "space not unlocked");

    ASSERT_EQ(*run(d.adapter.initialize(kSpace, "correct")), kSpace);
    EXPECT_TRUE(run(d.adapter.is_unlocked(kSpace)));
    EXPECT_TRUE(d.has_kek());
    // The first star takes the value out of the result, the second takes the key out of the
    // optional inside it.
    const auto master = **run(d.adapter.current_master_key());
    const std::string slot_text = td_test::read_file(d.keyslot());
    const auto slot = *tdlib::json::read<td_core::KeySlotFile>(slot_text);
    EXPECT_EQ(slot.kdf, kCheap);
    EXPECT_EQ(slot.salt.size(), 16u);
    // The 32-byte master key plus the 16-byte tag.
    EXPECT_EQ(slot.wrapped_master_key.ciphertext.size(), 48u);

    // A second initialisation changes nothing.
    EXPECT_EQ(error_of(run(d.adapter.initialize(kSpace, "other"))), "space already initialized");
    // An identical file shows that no new salt or master key was written.
    EXPECT_EQ(td_test::read_file(d.keyslot()), slot_text);
    EXPECT_EQ(**run(d.adapter.current_master_key()), master);

    // Locking clears the session but keeps the slot and the stored key-encryption key, which is
    // why the resume below needs no passphrase.
    ASSERT_TRUE(run(d.adapter.lock(kSpace)));
    EXPECT_FALSE(run(d.adapter.is_unlocked(kSpace)));
    EXPECT_EQ(**run(d.adapter.try_resume_session(kSpace)), kSpace);
    EXPECT_EQ(**run(d.adapter.current_master_key()), master);
    // Locks again so that the attempts below start from an empty session and a wrong passphrase
    // can be seen to leave it empty.
    ASSERT_TRUE(run(d.adapter.lock(kSpace)));

    EXPECT_EQ(error_of(run(d.adapter.unlock(kSpace, "wrong"))), "wrong passphrase");
    EXPECT_FALSE(run(d.adapter.is_unlocked(kSpace)));
    ASSERT_TRUE(run(d.adapter.unlock(kSpace, "correct")));
    EXPECT_EQ(**run(d.adapter.current_master_key()), master);
    // A wrong passphrase leaves an unlocked session unlocked.
    EXPECT_EQ(error_of(run(d.adapter.unlock(kSpace, "wrong"))), "wrong passphrase");
    EXPECT_TRUE(run(d.adapter.is_unlocked(kSpace)));
    EXPECT_TRUE(*run(d.adapter.verify_keychain_access()));

    // Takes away the slot and the stored key and clears the session, so afterwards even the right
    // passphrase has nothing to open.
    ASSERT_TRUE(run(d.adapter.factory_reset(kSpace)));
    EXPECT_FALSE(sfs::exists(d.keyslot()));
    EXPECT_FALSE(d.has_kek());
    EXPECT_FALSE(run(d.adapter.is_unlocked(kSpace)));
    EXPECT_EQ(error_of(run(d.adapter.unlock(kSpace, "correct"))), "space not initialized");
    EXPECT_TRUE(run(d.adapter.factory_reset(kSpace))) << "resetting a fresh profile succeeds";
}

TEST(SpaceAccess, ResumeAndKeychainFailures) {
    Device d;
    ASSERT_TRUE(run(d.adapter.initialize(kSpace, "pw")));
    ASSERT_TRUE(run(d.adapter.lock(kSpace)));
    // Kept so that it can be put back at the end of the test.
    const auto stored = d.secrets->values.at("kek:v1:profile:default");

    // A slot without its stored key makes resuming an error, unlike a device with no slot at all,
    // where resuming returned an empty value.
    d.secrets->values.erase("kek:v1:profile:default");
    EXPECT_EQ(error_of(run(d.adapter.try_resume_session(kSpace))),
              "space access internal error: key material not found");
    EXPECT_EQ(error_of(run(d.adapter.verify_keychain_access())), "space not initialized");

    // A stale key-encryption key (another passphrase).
    const auto stale = *km::derive_kek("old", Bytes(16, 1), kCheap);
    // A well-formed key of the right length that does not fit the slot: loading accepts it, and
    // unwrapping the master key is what fails.
    d.secrets->values["kek:v1:profile:default"] = Bytes(stale.view().begin(), stale.view().end());
    EXPECT_EQ(error_of(run(d.adapter.try_resume_session(kSpace))), "wrong passphrase");
    EXPECT_TRUE(*run(d.adapter.verify_keychain_access())) << "only readability is checked";

    using SE = td_core::SecureStorageError;
    // A store that is unavailable or denies access makes the check answer false; corrupt data,
    // further down, makes it an error.
    d.secrets->failure = SE{SE::Kind::Unavailable, "no bus"};
    EXPECT_FALSE(*run(d.adapter.verify_keychain_access()));
    d.secrets->failure = SE{SE::Kind::AccessDenied, "denied"};
    EXPECT_FALSE(*run(d.adapter.verify_keychain_access()));
    // Resuming has to have the key, so the same denial that was a plain false above is an error
    // here.
    EXPECT_EQ(error_of(run(d.adapter.try_resume_session(kSpace))),
              "space access internal error: permission denied for key material access");
    d.secrets->failure = SE{SE::Kind::DataCorrupt, "bad"};
    EXPECT_EQ(error_of(run(d.adapter.verify_keychain_access())), "space access internal error: key material is corrupt");
    // With the failure gone and the first key back, resuming works again, so none of the failed
    // attempts damaged the slot.
    d.secrets->failure.reset();
    d.secrets->values["kek:v1:profile:default"] = stored;
    EXPECT_TRUE(*run(d.adapter.try_resume_session(kSpace)));
}

TEST(SpaceAccess, ForeignSlotAndMissingProfile) {
    // The slot made here names the profile "other", while the device it is copied to runs as
    // "default".
    Device owner("other");
    ASSERT_TRUE(run(owner.adapter.initialize(kSpace, "pw")));
    Device d;
    sfs::create_directories(d.dir / "vault");
    sfs::copy_file(owner.keyslot(), d.keyslot());
    // The passphrase is the right one; the profile named in the slot is what does not match, so
    // the error speaks of the material and not of the passphrase.
    EXPECT_EQ(error_of(run(d.adapter.unlock(kSpace, "pw"))), "space access internal error: key material is corrupt");
    EXPECT_EQ(error_of(run(d.adapter.try_resume_session(kSpace))), "space access internal error: key material is corrupt");

    // With a port given, the name "x" is not used. All four operations below need the profile and
    // must give the same text.
    Device broken("x", std::make_shared<FailingProfile>());
    const std::string failed = "space access internal error: failed to get current profile";
    EXPECT_EQ(error_of(run(broken.adapter.initialize(kSpace, "pw"))), failed);
    EXPECT_EQ(error_of(run(broken.adapter.factory_reset(kSpace))), failed);
    EXPECT_EQ(error_of(run(broken.adapter.verify_keychain_access())), failed);
    EXPECT_EQ(error_of(run(broken.adapter.prepare_join_offer(kSpace, "pw"))), failed);
}

TEST(SpaceAccess, StoreFailureDuringCreationRollsBack) {
    Device d;
    // The vault path is a file inside a regular file: the slot cannot be written.
    td_test::write_file(d.dir / "blocker", "x");
    d.slots = std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(d.dir / "blocker/vault");
    // The device's own adapter still holds the earlier slot store, so a second one is built over
    // the blocked path. It shares the secret store and the session, which lets the checks below
    // look at both through d.
    SpaceAccessAdapter adapter(std::make_shared<km::KeyMaterialService>(d.secrets, d.slots), d.profile_port, d.session, kCheap);
    EXPECT_EQ(error_of(run(adapter.initialize(kSpace, "pw"))),
              "space access internal error: I/O failure during key material access");
    EXPECT_FALSE(d.has_kek()) << "the stored key was taken back";
    // The session must stay empty too, or the device would work with a master key that no slot
    // could give back after a restart.
    EXPECT_FALSE(d.session.is_ready());
}

TEST(SpaceAccess, SubkeysAndSearchKey) {
    Device d;
    // The deleter does nothing because d owns the adapter; the search object must therefore not be
    // used after d is gone.
    auto search = std::make_shared<td_infra::search::search_key_derivation::SearchKeyDerivation>(
        std::shared_ptr<td_core::SpaceAccessPort>(&d.adapter, [](auto*) {}), d.profile_port);
    auto locked = run(search->derive_search_key());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(), "encryption session is locked");

    ASSERT_TRUE(run(d.adapter.initialize(kSpace, "pw")));
    const auto master = **run(d.adapter.current_master_key());
    // The bytes of the profile id "default", which the search key uses as its salt.
    const Bytes salt = {'d', 'e', 'f', 'a', 'u', 'l', 't'};
    const std::string info = "tandrel-search-index/v1";
    // Works out the expected key directly: HKDF-SHA256 over the master key, with the profile id as
    // salt and the index label as info, 32 bytes long.
    const auto expected = tdlib::crypto::hkdf_sha256(salt, master.bytes(), tdlib::crypto::as_bytes(info), 32);
    auto key = run(search->derive_search_key());
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::ranges::equal(*key, expected));
    EXPECT_EQ(*run(search->derive_search_key()), *key);

    auto a = *run(d.adapter.derive_subkey(salt, Bytes(info.begin(), info.end())));
    // The same salt and info give the search key through derive_subkey as well, so both ways lead
    // to one derivation.
    EXPECT_EQ(a, *key);
    // Changing only the info, or only the salt on the next line, must lead to a different key.
    EXPECT_NE(*run(d.adapter.derive_subkey(salt, Bytes{'x'})), a);
    EXPECT_NE(*run(d.adapter.derive_subkey(Bytes{'p'}, Bytes(info.begin(), info.end()))), a);
    // Empty salt and info are accepted once the space is unlocked, and the result is repeatable.
    EXPECT_EQ(*run(d.adapter.derive_subkey({}, {})),
              *run(d.adapter.derive_subkey({}, {})));

    auto failing = std::make_shared<td_infra::search::search_key_derivation::SearchKeyDerivation>(
        std::shared_ptr<td_core::SpaceAccessPort>(&d.adapter, [](auto*) {}), std::make_shared<FailingProfile>());
    // The text appears twice because the search layer puts its own message in front of the one
    // from the profile port.
    EXPECT_EQ(run(failing->derive_search_key()).error().to_string(),
              "internal search error: failed to get current profile: failed to get current profile");
}

TEST(SpaceAccess, OperationsRunInNamedSpans) {
    auto& capture = td_test::log_capture();  // spans exist only while an output wants them
    Device d;
    capture.take();
    // The messages looked for below come from these three calls: "master key set" from the first,
    // "master key cleared" from the second and the unlock's derivation message from the third.
    ASSERT_TRUE(run(d.adapter.initialize(kSpace, "pw")));
    ASSERT_TRUE(run(d.adapter.lock(kSpace)));
    ASSERT_TRUE(run(d.adapter.unlock(kSpace, "pw")));
    // message, its innermost span, and the space id that span or an outer one carries
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"got key scope", "infra.space_access.initialize", "space"},
        {"master key set", "infra.session.set_master_key", "space"},
        {"master key cleared", "infra.session.clear", ""},
        // Past the derivation on the blocking pool, still in the operation's span.
        {"KEK derived from passphrase", "infra.space_access.unlock", "space"},
    };
    for (const auto& [message, span, space_id] : expected) {
        SCOPED_TRACE(message);
        const auto event = capture.find(message);
        // Stops before the span is read, since an event that is missing or logged outside any span
        // has none.
        ASSERT_TRUE(event && event->span);
        EXPECT_EQ(event->span->name, span);
        std::string carried;
        // Walks from the innermost span outwards and stops at the first one that carries a space
        // id. A message from a session span can thus take its id from the operation around it; if
        // no span in the chain has one, the text stays empty, as expected for clearing.
        for (auto s = event->span; s && carried.empty(); s = s->parent) {
            for (const auto& [name, text] : td_test::span_fields(*s)) {
                if (name == "space_id") carried = text;
            }
        }
        EXPECT_EQ(carried, space_id);
    }
}

TEST(JoinOffer, SponsorAndJoiner) {
    // A device without a space has nothing to offer, and the offer creates none.
    Device fresh_sponsor;
    EXPECT_EQ(error_of(run(fresh_sponsor.adapter.prepare_join_offer(kSpace, "pw"))), "space not initialized");
    EXPECT_FALSE(run(fresh_sponsor.adapter.is_unlocked(kSpace)));
    EXPECT_FALSE(fresh_sponsor.has_kek());
    // A second service over the same stores asks about the slot file without going through the
    // adapter.
    EXPECT_FALSE(*run(km::KeyMaterialService(fresh_sponsor.secrets, fresh_sponsor.slots).keyslot_exists()));

    Device sponsor;
    ASSERT_TRUE(run(sponsor.adapter.initialize(kSpace, "pw")));
    ASSERT_TRUE(run(sponsor.adapter.lock(kSpace)));
    // The sponsor is locked and the passphrase is not its own, yet the offer succeeds: an existing
    // slot is handed out as it is, still wrapped.
    auto a = *run(sponsor.adapter.prepare_join_offer(kSpace, "ignored"));
    auto b = *run(sponsor.adapter.prepare_join_offer(kSpace, "ignored"));
    // Both offers carry the same slot, but each gets a nonce of its own.
    EXPECT_EQ(a.keyslot_blob, b.keyslot_blob);
    EXPECT_NE(a.challenge_nonce, b.challenge_nonce);
    EXPECT_FALSE(run(sponsor.adapter.is_unlocked(kSpace))) << "offering an existing slot does not unlock";
    ASSERT_TRUE(run(sponsor.adapter.unlock(kSpace, "pw")));
    const auto sponsor_key = **run(sponsor.adapter.current_master_key());

    // A joiner that already had key material keeps it after a wrong passphrase.
    Device joiner;
    // Gives the joiner a slot, a stored key and an open session of its own, so the checks below
    // can show that each of the three survives a failed join.
    ASSERT_TRUE(run(joiner.adapter.initialize(SpaceId("old"), "mine")));
    const std::string old_slot = td_test::read_file(joiner.keyslot());
    const auto old_kek = joiner.secrets->values.at("kek:v1:profile:default");
    const auto old_key = **run(joiner.adapter.current_master_key());
    EXPECT_EQ(error_of(run(joiner.adapter.derive_master_key_for_proof(a, "wrong"))), "wrong passphrase");
    EXPECT_EQ(td_test::read_file(joiner.keyslot()), old_slot);
    EXPECT_EQ(joiner.secrets->values.at("kek:v1:profile:default"), old_kek);
    EXPECT_EQ(**run(joiner.adapter.current_master_key()), old_key);

    // The proof's key is staged beside the joiner's own until the join is committed.
    auto derived = run(joiner.adapter.derive_master_key_for_proof(a, "pw"));
    ASSERT_TRUE(derived);
    // The joiner now holds the sponsor's master key, opened from the offered slot with the
    // passphrase alone.
    EXPECT_EQ(*derived, sponsor_key);
    // Deriving for the proof does not switch the session; the old key stays in use until the
    // commit.
    EXPECT_EQ(**run(joiner.adapter.current_master_key()), old_key);
    EXPECT_EQ(td_test::read_file(joiner.keyslot()), old_slot);
    EXPECT_TRUE(sfs::exists(joiner.staged()));
    ASSERT_TRUE(run(joiner.adapter.commit_joined_key()));
    EXPECT_FALSE(sfs::exists(joiner.staged()));
    EXPECT_FALSE(joiner.secrets->values.contains("kek-next:v1:profile:default"));
    EXPECT_EQ(**run(joiner.adapter.current_master_key()), sponsor_key);
    ASSERT_TRUE(run(joiner.adapter.lock(kSpace)));
    // After the commit the sponsor's passphrase opens the joiner's slot; before it, "mine" did.
    ASSERT_TRUE(run(joiner.adapter.unlock(kSpace, "pw")));
    EXPECT_EQ(**run(joiner.adapter.current_master_key()), sponsor_key);
}

TEST(JoinOffer, MalformedOffers) {
    Device joiner;
    td_core::SponsorJoinOffer offer;
    offer.space_id = kSpace;
    const std::string corrupted = "space key material corrupted or unsupported";
    td_core::KeySlot slot{"V1", {"default"}, kCheap, Bytes(16, 1), std::nullopt};
    // One slot is changed step by step and turned into JSON at each stage, so the order matters:
    // first without a wrapped key, then complete, and last with another algorithm name.
    const auto no_key = td_core::key_slot_to_json(slot);
    const auto kek = *km::derive_kek("pw", slot.salt, slot.kdf);
    slot.wrapped_master_key = *km::wrap_master_key(kek, td_core::MasterKey(tdlib::crypto::random_array<32>()));
    auto good = td_core::key_slot_to_json(slot);
    auto trailing = good;
    // One byte after a complete JSON text; the blob has to be parsed to its end for this to be
    // refused.
    trailing.push_back('x');
    slot.kdf.alg = "scrypt";
    const auto other_alg = td_core::key_slot_to_json(slot);
    // The first three blobs cannot be read as a complete slot and share one text. The last one
    // reads well and is refused for its algorithm, which the error names.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {Bytes{'{', '}'}, corrupted},
        {trailing, corrupted},
        {no_key, corrupted},
        {other_alg, "space access internal error: unsupported KDF algorithm: scrypt"},
    };
    for (const auto& [blob, text] : cases) {
        offer.keyslot_blob = blob;
        EXPECT_EQ(error_of(run(joiner.adapter.derive_master_key_for_proof(offer, "pw"))), text);
        EXPECT_FALSE(sfs::exists(joiner.keyslot()));
        // Neither the usual slot, nor the staged one, nor a stored key may appear for an offer
        // that was refused.
        EXPECT_FALSE(sfs::exists(joiner.staged()));
        EXPECT_FALSE(joiner.has_kek());
    }
    offer.keyslot_blob = good;
    // The unchanged blob goes through on the same joiner, so the refusals came from the blobs and
    // left nothing behind that gets in the way.
    EXPECT_TRUE(run(joiner.adapter.derive_master_key_for_proof(offer, "pw")));
}

// An offer runs its key derivation with the space lock held: it may cost at most twice a slot of
// this daemon's own (128 MiB, 3 passes, 4 lanes); beyond that it is refused before anything is
// derived (the short salt would fail the derivation itself), saying why.
TEST(JoinOffer, OfferedKdfParametersBeyondTheLimitsAreRefusedBeforeDeriving) {
    Device joiner;
    const std::string corrupted =
        "space access internal error: the offered key-derivation settings are above this device's limit (memory, passes or "
        "lanes)";
    struct Case {
        td_core::KdfParamsV1 params;
        bool acceptable;
    };
    // Each value has its own limit, and so has memory times passes. The default costs 131072 * 3 =
    // 393216; 262144 * 3 and 131072 * 6 both come to 786432, twice that, and pass, while 262144 *
    // 6 = 1572864 is four times the default and is refused although neither value is too large
    // alone.
    const Case cases[] = {
        {{262144 + 1, 3, 4}, false},    // just over 256 MiB
        {{131072, 7, 4}, false},        // 7 passes
        {{65536, 3, 9}, false},         // 9 lanes
        {{262144, 6, 4}, false},        // each within its limit, four times the work
        {{1024 * 1024, 10, 16}, false},  // the limits before
        {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFF}, false},
        {{262144, 3, 8}, true},  // twice the memory, twice the lanes
        {{131072, 6, 4}, true},  // twice the passes
        {{256, 1, 4}, true},
    };
    for (const auto& c : cases) {
        const td_core::KdfParams kdf{"Argon2id", c.params};
        EXPECT_EQ(km::offered_kdf_params_acceptable(kdf), c.acceptable) << c.params.mem_kib << " " << c.params.iters;
        // Acceptable settings are only put to the check itself here, which saves running the
        // costly derivations; one at the limit is run in full after the loop.
        if (c.acceptable) continue;
        td_core::KeySlot slot{"V1", {"default"}, kdf, Bytes(1, 1), std::nullopt};
        // Filler of the right sizes, a 24-byte nonce and 48 bytes of ciphertext, so that the slot
        // can be read and the settings are what gets it refused.
        slot.wrapped_master_key = td_core::WrappedMasterKey{{"V1", "XCdtZhq42Opxh8769", Bytes(24), Bytes(48), std::nullopt}};
        td_core::SponsorJoinOffer offer{kSpace, td_core::key_slot_to_json(slot), {}};
        EXPECT_EQ(error_of(run(joiner.adapter.derive_master_key_for_proof(offer, "pw"))), corrupted);
        EXPECT_FALSE(sfs::exists(joiner.keyslot()));
        EXPECT_FALSE(joiner.has_kek());
    }

    // An offer at the limit goes through.
    td_core::KeySlot slot{"V1", {"default"}, {"Argon2id", {262144, 3, 8}}, Bytes(16, 7), std::nullopt};
    const td_core::MasterKey key(tdlib::crypto::random_array<32>());
    // This derivation really takes 256 MiB, and the join below runs it a second time, which makes
    // this the slow part of the test.
    slot.wrapped_master_key = *km::wrap_master_key(*km::derive_kek("pw", slot.salt, slot.kdf), key);
    auto joined = run(joiner.adapter.derive_master_key_for_proof({kSpace, td_core::key_slot_to_json(slot), {}}, "pw"));
    ASSERT_TRUE(joined) << error_of(joined);
    EXPECT_EQ(*joined, key);
}

// The device's own slot opens under the earlier, wider bound (1 GiB, 10 passes, 16 lanes): a slot
// made before the offer limits were tightened still unlocks with its passphrase. Beyond that bound
// it is refused before anything is derived.
TEST(SpaceAccess, OwnSlotBetweenTheOfferLimitAndTheEarlierBoundUnlocks) {
    struct Case {
        td_core::KdfParamsV1 params;
        bool opens;
    };
    // The slots that open use only 8 or 4 MiB, because each is derived twice, once to wrap the key
    // and once to unlock. The last case is a single KiB above 1 GiB.
    const Case cases[] = {
        {{8192, 7, 4}, true},             // more passes than an offer may ask
        {{4096, 2, 12}, true},            // more lanes than an offer may ask
        {{8192, 11, 4}, false},           // beyond the earlier bound
        {{1024 * 1024 + 1, 1, 4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.params.mem_kib << " " << c.params.iters << " " << c.params.parallelism);
        const td_core::KdfParams kdf{"Argon2id", c.params};
        // None of these settings would pass in an offer, so the unlocking below depends on the
        // wider bound for a device's own slot.
        EXPECT_FALSE(km::offered_kdf_params_acceptable(kdf));
        EXPECT_EQ(km::own_kdf_params_acceptable(kdf), c.opens);
        Device d;
        const td_core::MasterKey key(tdlib::crypto::random_array<32>());
        td_core::KeySlot slot{"V1", {"default"}, kdf, Bytes(16, 3), std::nullopt};
        // Only a slot that is meant to open gets a really wrapped key. The others get filler of
        // the right sizes, since deriving with their settings is just what must not happen.
        if (c.opens) {
            slot.wrapped_master_key = *km::wrap_master_key(*km::derive_kek("own passphrase", slot.salt, slot.kdf), key);
        } else {
            slot.wrapped_master_key = td_core::WrappedMasterKey{{"V1", "XCdtZhq42Opxh8769", Bytes(24), Bytes(48), std::nullopt}};
        }
        // Written through a second service over the device's own stores, because initialize would
        // use the cheap settings given to the adapter.
        ASSERT_TRUE(run(km::KeyMaterialService(d.secrets, d.slots).store_keyslot(slot)));
        const auto unlocked = run(d.adapter.unlock(kSpace, "own passphrase"));
        if (!c.opens) {
            // The device's own slot is refused with the general text, unlike an offer, whose
            // refusal names the settings.
            EXPECT_EQ(error_of(unlocked), "space key material corrupted or unsupported");
            continue;
        }
        ASSERT_TRUE(unlocked) << error_of(unlocked);
        EXPECT_EQ(**run(d.adapter.current_master_key()), key);
    }
}

// The joined slot and its key are kept under the joiner's own scope, whatever scope the sponsor's
// slot names, so the next start finds them.
TEST(JoinOffer, AJoinedSlotTakesTheJoinersScope) {
    Device sponsor("work");
    // The sponsor runs under the profile "work", so the slot in its offer names that scope.
    ASSERT_TRUE(run(sponsor.adapter.initialize(kSpace, "pw")));
    const auto key = **run(sponsor.adapter.current_master_key());
    const auto offer = *run(sponsor.adapter.prepare_join_offer(kSpace, "ignored"));

    Device joiner;
    ASSERT_EQ(join(joiner, offer, "pw"), "ok");
    // Read from the file itself, to show that the scope was changed in what is stored and not just
    // in memory.
    const auto slot = *tdlib::json::read<td_core::KeySlotFile>(td_test::read_file(joiner.keyslot()));
    EXPECT_EQ(slot.scope.profile_id, "default");
    EXPECT_TRUE(joiner.has_kek("default"));
    EXPECT_FALSE(joiner.has_kek("work"));
    // With the session empty, resuming has to find both the slot and the key under "default";
    // either one left under "work" would make it fail.
    ASSERT_TRUE(run(joiner.adapter.lock(kSpace)));
    const auto resumed = run(joiner.adapter.try_resume_session(kSpace));
    ASSERT_TRUE(resumed && resumed->has_value()) << error_of(resumed);
    EXPECT_EQ(**run(joiner.adapter.current_master_key()), key);
}

// A join stages the joined key and slot under second names; once the sponsor's confirmation is
// recorded the slot, then the key take the usual names and the second names go. Whatever a stop
// between those writes leaves, a start settles it: the joined space when the confirmation was
// recorded and the staged slot (or the replaced one) is there, the old space when not, and no
// second name outlives it.
TEST(JoinOffer, AStartSettlesAJoinStoppedBetweenItsKeyWrites) {
    Device sponsor;
    ASSERT_TRUE(run(sponsor.adapter.initialize(kSpace, "new")));
    // The key the device must end up with in every case where the join goes through.
    const auto new_key = **run(sponsor.adapter.current_master_key());
    const auto offer = *run(sponsor.adapter.prepare_join_offer(kSpace, "ignored"));
    const std::string next = "kek-next:v1:profile:default", usual = "kek:v1:profile:default";
    Device joined;  // the state a complete join leaves: the new slot and key
    ASSERT_EQ(join(joined, offer, "new"), "ok");
    // The slot and key of a finished join are copied into other devices below to imitate each
    // stop. That works because the joined slot names the scope "default", which those devices
    // share, and the two belong together.
    const auto joined_slot = td_test::read_file(joined.keyslot());
    const auto joined_kek = joined.secrets->values.at(usual);

    // Describes one stopping point by what is stored at that moment; the text in after only labels
    // test output.
    struct Stop {
        const char* after;
        bool next_kek, staged_slot, slot_replaced, usual_replaced;
    };
    // The rows follow the order of the writes. The first four each add one change to the row
    // before, and the last takes the staged slot away again while the staged key is still there.
    const Stop stops[] = {
        {"join.next_kek_stored", true, false, false, false},
        {"join.next_slot_stored", true, true, false, false},
        {"join.slot_replaced", true, true, true, false},
        {"join.kek_replaced", true, true, true, true},
        {"join.next_slot_removed", true, false, true, true},
    };
    for (const auto& stop : stops) {
        for (const bool confirmed : {false, true}) {
            // The slot is replaced only after the confirmation was recorded.
            if (stop.slot_replaced && !confirmed) continue;
            SCOPED_TRACE(::testing::Message() << stop.after << (confirmed ? " confirmed" : " unconfirmed"));
            // A new device for each combination, so that no state carries over. The five stops
            // with and without confirmation, less the three impossible ones, make seven runs.
            Device d;
            ASSERT_TRUE(run(d.adapter.initialize(SpaceId("old"), "old")));
            const auto old_key = **run(d.adapter.current_master_key());
            if (stop.next_kek) d.secrets->values[next] = joined_kek;
            if (stop.staged_slot) td_test::write_file(d.staged(), joined_slot);
            if (stop.slot_replaced) td_test::write_file(d.keyslot(), joined_slot);
            if (stop.usual_replaced) d.secrets->values[usual] = joined_kek;
            // A start begins with no open session, so whatever key is current later must come from
            // the stored slot and key.
            ASSERT_TRUE(run(d.adapter.lock(kSpace)));

            // A slot already replaced means the join goes through. Otherwise it takes both the
            // confirmation and a staged slot: after "join.next_kek_stored" the device goes back to
            // the old space even when confirmed, because a key without its slot opens nothing.
            const bool joins = stop.slot_replaced || (confirmed && stop.staged_slot);
            // The result tells whether a staged slot was found, not whether the join went through.
            // In the last row it is false although the device ends in the joined space.
            ASSERT_EQ(*run(d.adapter.settle_joined_key(confirmed)), stop.staged_slot);
            const auto resumed = run(d.adapter.try_resume_session(kSpace));
            ASSERT_TRUE(resumed && resumed->has_value()) << error_of(resumed);
            // Resuming works only if slot and stored key belong together, so this would also catch
            // a device left with the slot of one space and the key of the other.
            EXPECT_EQ(**run(d.adapter.current_master_key()), joins ? new_key : old_key);
            EXPECT_FALSE(d.secrets->values.contains(next));
            EXPECT_FALSE(sfs::exists(d.staged()));
            EXPECT_EQ(d.secrets->values.at(usual) == joined_kek, joins);
            // And again, from what the first start left.
            ASSERT_TRUE(run(d.adapter.lock(kSpace)));
            // Nothing is staged any more, so settling again reports false and must change neither
            // slot nor key. A stop right after the first settling is therefore harmless to repeat.
            ASSERT_FALSE(*run(d.adapter.settle_joined_key(confirmed)));
            ASSERT_TRUE(run(d.adapter.try_resume_session(kSpace)));
            EXPECT_EQ(**run(d.adapter.current_master_key()), joins ? new_key : old_key);
        }
    }

    // A first join (no slot of the device's own) stopped before its confirmation leaves nothing.
    Device fresh;
    // The offer is derived and staged by the adapter itself here, but commit_joined_key is never
    // called.
    ASSERT_TRUE(run(fresh.adapter.derive_master_key_for_proof(offer, "new")));
    // True because a staged slot was found; without the confirmation it is dropped.
    ASSERT_TRUE(*run(fresh.adapter.settle_joined_key(false)));
    EXPECT_FALSE(sfs::exists(fresh.keyslot()));
    EXPECT_FALSE(sfs::exists(fresh.staged()));
    EXPECT_TRUE(fresh.secrets->values.empty());
    // The device counts as having no slot, just as before the join.
    EXPECT_FALSE(*run(fresh.adapter.holds_key_slot()));
}

// A join whose slot write fails leaves the joiner's old slot and key-encryption key as they were,
// and the old passphrase still opens the old space.
TEST(JoinOffer, AFailedSlotWriteKeepsTheJoinersKeyMaterial) {
    Device sponsor;
    ASSERT_TRUE(run(sponsor.adapter.initialize(kSpace, "pw")));
    const auto offer = *run(sponsor.adapter.prepare_join_offer(kSpace, "ignored"));

    Device joiner;
    ASSERT_TRUE(run(joiner.adapter.initialize(SpaceId("old"), "mine")));
    // The slot, the stored key and the open key are noted before the join, to be compared one by
    // one after it fails.
    const std::string old_slot = td_test::read_file(joiner.keyslot());
    const auto old_kek = joiner.secrets->values.at("kek:v1:profile:default");
    const auto old_key = **run(joiner.adapter.current_master_key());
    // A directory standing where the temporary file belongs makes the write fail whatever rights
    // the test runs with, since a directory cannot be opened for writing.
    const auto temp = joiner.dir / "vault/keyslot.next.json.tmp";
    sfs::create_directory(temp);  // the staged slot's temporary cannot be written

    EXPECT_NE(error_of(run(joiner.adapter.derive_master_key_for_proof(offer, "pw"))), "ok");
    EXPECT_EQ(td_test::read_file(joiner.keyslot()), old_slot);
    EXPECT_EQ(joiner.secrets->values.at("kek:v1:profile:default"), old_kek);
    // The staged key is stored before the staged slot, so when the slot cannot be written the key
    // has to be taken back.
    EXPECT_FALSE(joiner.secrets->values.contains("kek-next:v1:profile:default"));
    EXPECT_EQ(**run(joiner.adapter.current_master_key()), old_key);
    // Reopens the old space in both ways, first from the stored key and then from the passphrase,
    // as each depends on a different part of what was kept.
    ASSERT_TRUE(run(joiner.adapter.lock(SpaceId("old"))));
    const auto resumed = run(joiner.adapter.try_resume_session(SpaceId("old")));
    ASSERT_TRUE(resumed && resumed->has_value()) << error_of(resumed);
    EXPECT_EQ(**run(joiner.adapter.current_master_key()), old_key) << "the kept key still opens the kept slot";
    ASSERT_TRUE(run(joiner.adapter.lock(SpaceId("old"))));
    ASSERT_TRUE(run(joiner.adapter.unlock(SpaceId("old"), "mine")));
    EXPECT_EQ(**run(joiner.adapter.current_master_key()), old_key);

    // A device without key material is left without any.
    Device fresh;
    // This device has no vault directory yet, so the parents are created along with the blocking
    // one; the joiner's vault was already made when it was initialised.
    sfs::create_directories(fresh.dir / "vault/keyslot.next.json.tmp");
    EXPECT_NE(error_of(run(fresh.adapter.derive_master_key_for_proof(offer, "pw"))), "ok");
    EXPECT_FALSE(sfs::exists(fresh.keyslot()));
    EXPECT_FALSE(fresh.has_kek());
    // Looks at the whole store, so a key left under any name, staged or usual, would be noticed.
    EXPECT_TRUE(fresh.secrets->values.empty());

    // Once the way is clear the join goes through.
    sfs::remove(temp);
    // The same offer works on the same joiner, so the failed attempt left nothing that stands in
    // the way of another.
    EXPECT_EQ(join(joiner, offer, "pw"), "ok");
}

}  // namespace security_space_access_test

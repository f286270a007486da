/*
 * Checks how a pairing proof is built and verified: the message layout, the HMAC over it, and
 * where the verifying side finds its key. A service that builds a proof records the key it used,
 * and verification prefers that record over asking the space access port for the session's current
 * key. The fake port therefore counts key lookups, so a test can tell a cached check from a fresh
 * one. The last test covers how recorded keys are dropped by count, by age and when the session's
 * key changes.
 */
#include "td_application/proof/hmac_proof_service.hpp"

#include <gtest/gtest.h>

#include "td_test/run.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace proof_hmac_proof_service_test {

using td_application::proof::HmacProofService;
using td_core::MasterKey;
using td_core::SpaceAccessError;
using td_core::SpaceId;

namespace {

using td_test::run;

// Fills all 32 bytes with one value, so different arguments give different keys and equal
// arguments give equal ones.
MasterKey key_of(std::uint8_t v) {
    std::array<std::uint8_t, 32> a;
    a.fill(v);
    return MasterKey(a);
}

// Only the session's current key matters to the proof service.
class FakeSpaceAccess final : public td_core::SpaceAccessPort {
public:
    // Empty stands for a locked space: the lookup still succeeds but yields no key, which is a
    // different case from the error raised by fail.
    std::optional<MasterKey> key;
    bool fail = false;
    int lookups = 0;

    Result<std::optional<MasterKey>> current_master_key() override {
        // Counted before the failure branch, so a failed lookup shows up in the count as well.
        ++lookups;
        if (fail) co_return std::unexpected(SpaceAccessError::internal("boom"));
        co_return key;
    }
    Result<SpaceId> initialize(SpaceId, std::string) override { co_return std::unexpected(SpaceAccessError::internal("")); }
    Result<SpaceId> unlock(SpaceId, std::string) override { co_return std::unexpected(SpaceAccessError::internal("")); }
    boost::asio::awaitable<bool> is_unlocked(SpaceId) override { co_return key.has_value(); }
    Result<void> lock(SpaceId) override { co_return std::expected<void, SpaceAccessError>{}; }
    Result<void> factory_reset(SpaceId) override { co_return std::expected<void, SpaceAccessError>{}; }
    Result<std::optional<SpaceId>> try_resume_session(SpaceId) override { co_return std::optional<SpaceId>{}; }
    Result<bool> verify_keychain_access() override { co_return true; }
    Result<std::array<std::uint8_t, 32>> derive_subkey(std::vector<std::uint8_t>, std::vector<std::uint8_t>) override {
        co_return std::unexpected(SpaceAccessError{SpaceAccessError::Kind::NotUnlocked, {}});
    }
    Result<td_core::SponsorJoinOffer> prepare_join_offer(SpaceId, std::string) override {
        co_return std::unexpected(SpaceAccessError::internal(""));
    }
    Result<MasterKey> derive_master_key_for_proof(td_core::SponsorJoinOffer, std::string) override {
        co_return std::unexpected(SpaceAccessError::internal(""));
    }
    Result<bool> holds_key_slot() override { co_return key.has_value(); }
};

// Bytes 0 to 31 in order, so a shifted or reordered nonce would change the comparison, which a
// constant fill would hide.
const std::array<std::uint8_t, 32> kNonce = [] {
    std::array<std::uint8_t, 32> n;
    for (int i = 0; i < 32; ++i) n[i] = static_cast<std::uint8_t>(i);
    return n;
}();

}  // namespace

TEST(HmacProof, MessageAndTag) {
    const auto m = td_application::proof::proof_message("ab", "c", kNonce);
    // Each string follows its length as four big-endian bytes, and the nonce comes last without a
    // length: 4 + 2 + 4 + 1 + 32 = 43 bytes here.
    std::vector<std::uint8_t> expected = {0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'c'};
    expected.insert(expected.end(), kNonce.begin(), kNonce.end());
    EXPECT_EQ(m, expected);
    // Length prefixes keep "ab"+"c" apart from "a"+"bc".
    EXPECT_NE(m, td_application::proof::proof_message("a", "bc", kNonce));

    HmacProofService service(nullptr);
    auto proof = run(service.build_proof("ab", "c", kNonce, key_of(7)));
    // The expected tag is computed straight from the message checked above, which ties build_proof
    // to that exact layout and to the raw key bytes.
    const auto mac = tdlib::crypto::hmac_sha256(key_of(7).bytes(), m);
    EXPECT_EQ(proof.hmac, std::vector<std::uint8_t>(mac.begin(), mac.end()));
    EXPECT_EQ(proof.nonce, kNonce);
    EXPECT_NE(run(service.build_proof("a", "bc", kNonce, key_of(7))).hmac, proof.hmac);
    // The log tag is one-way: not the key's leading bytes.
    EXPECT_NE(td_application::proof::key_log_tag(key_of(7).bytes()), "07070707");
}

TEST(HmacProof, VerificationOnTheSponsor) {
    HmacProofService joiner(nullptr);
    const auto proof = run(joiner.build_proof("session", "space", kNonce, key_of(1)));

    auto sponsor_space = std::make_shared<FakeSpaceAccess>();
    HmacProofService sponsor(sponsor_space);
    sponsor_space->key = key_of(1);
    EXPECT_TRUE(run(sponsor.verify_proof(proof, kNonce)));
    EXPECT_EQ(sponsor_space->lookups, 1);
    // The second check uses the recorded key, even after the session changed.
    sponsor_space->key = key_of(2);
    EXPECT_TRUE(run(sponsor.verify_proof(proof, kNonce)));
    EXPECT_EQ(sponsor_space->lookups, 1);

    // One flipped bit is enough. The proof itself is unchanged, so the refusal comes from
    // comparing its nonce with the expected one.
    auto other_nonce = kNonce;
    other_nonce[0] ^= 1;
    EXPECT_FALSE(run(sponsor.verify_proof(proof, other_nonce)));
    EXPECT_EQ(sponsor_space->lookups, 1) << "a nonce mismatch is refused before any key lookup";

    // Restores the matching key so that a wrong session key cannot be the reason the edited proofs
    // fail.
    sponsor_space->key = key_of(1);
    for (auto edit : std::vector<std::function<void(td_core::PairingProof&)>>{
             [](auto& p) { p.session_id[0] ^= 1; }, [](auto& p) { p.space_id[0] ^= 1; },
             [](auto& p) { p.hmac[5] ^= 1; }, [](auto& p) { p.hmac.pop_back(); }}) {
        auto bad = proof;
        edit(bad);
        EXPECT_FALSE(run(sponsor.verify_proof(bad, kNonce)));
    }

    // A new service has no recorded key for this session and must ask the port. An empty key and a
    // failed lookup both end in false, not in an error for the caller.
    HmacProofService locked_sponsor(sponsor_space);
    sponsor_space->key.reset();
    EXPECT_FALSE(run(locked_sponsor.verify_proof(proof, kNonce)));
    sponsor_space->fail = true;
    EXPECT_FALSE(run(locked_sponsor.verify_proof(proof, kNonce)));

    // Without space access only proofs it built itself verify.
    EXPECT_TRUE(run(joiner.verify_proof(proof, kNonce)));
    // It has neither a recorded key nor a port to ask, so even a genuine proof is refused.
    HmacProofService bare(nullptr);
    EXPECT_FALSE(run(bare.verify_proof(proof, kNonce)));
}

TEST(HmacProof, CacheIsBoundedExpiresAndFollowsTheSession) {
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    std::uint64_t generation = 0;
    // Room for four keys that live 1000 ms. The manual clock makes expiry exact, and the callback
    // captures generation by reference, so the service sees later changes to it.
    HmacProofService service(nullptr, [&] { return generation; }, {4, std::chrono::milliseconds(1000)}, clock);
    // Ten distinct session ids would leave ten entries without the limit; four remain.
    for (int i = 0; i < 10; ++i) run(service.build_proof("s" + std::to_string(i), "space", kNonce, key_of(1)));
    EXPECT_EQ(service.cached_keys(), 4u);

    const auto proof = run(service.build_proof("fresh", "space", kNonce, key_of(1)));
    EXPECT_TRUE(run(service.verify_proof(proof, kNonce)));
    // One millisecond past the lifetime. The same proof verified just before, so age alone
    // explains the refusal.
    clock->advance(std::chrono::milliseconds(1001));
    EXPECT_FALSE(run(service.verify_proof(proof, kNonce))) << "expired with the pairing timeout";

    const auto again = run(service.build_proof("fresh", "space", kNonce, key_of(1)));
    // The clock has not moved since the rebuild, so the generation change is what invalidates this
    // entry.
    ++generation;  // the session's key was set or cleared
    EXPECT_FALSE(run(service.verify_proof(again, kNonce)));
    EXPECT_EQ(service.cached_keys(), 0u);
}

}  // namespace proof_hmac_proof_service_test

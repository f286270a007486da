/*
 * Exercises the identity store against an in-memory secret store and a fingerprint derivation that
 * can be made to fail. A call goes from IdentityStore to the secret store for the 32-byte private
 * seed, and then to the derivation for the fingerprint of its public key. The tests look into the
 * secret store directly to see what was written, and work out the expected fingerprint from those
 * bytes. They hold the store to keeping an existing value, even a corrupt one.
 */
#include <gtest/gtest.h>

#include "tdlib/async/runtime.hpp"

#include "support/memory_secrets.hpp"
#include "support/run.hpp"
#include "td_infra/network/identity_store.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "tdlib/p2p/types.hpp"

namespace network_identity_store_test {

namespace {

using td_core::LocalIdentityError;
using td_infra::network::identity_store::IdentityStore;
using td_infra::network::identity_store::kIdentityKey;
// The identity store runs the secret store on the blocking pool: a runtime waits for it. One per
// call: stopped before the process exits, its threads free their OpenSSL state as they end, which
// a static runtime (stopped after OpenSSL's own exit clean-up) would leak.
template <class T>
T run(boost::asio::awaitable<T> a) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    return rt.block_on(std::move(a));
}

// Passes the key on to the real adapter unless fail is set, so fingerprints in these tests are
// real ones.
struct Derivation final : td_core::IdentityFingerprintPort {
    bool fail = false;
    std::expected<td_core::IdentityFingerprint, std::string> derive_fingerprint(
        std::span<const std::uint8_t> key) const override {
        if (fail) return std::unexpected(std::string("identity fingerprint derivation failed: test"));
        return td_infra::security::identity_fingerprint::IdentityFingerprintAdapter().derive_fingerprint(key);
    }
};

// The fakes are shared with the store under test, so a test can change or inspect them between
// calls. They are declared before store because its initializer uses them.
struct Store {
    std::shared_ptr<td_infra_test::MemorySecrets> secrets = std::make_shared<td_infra_test::MemorySecrets>();
    std::shared_ptr<Derivation> derivation = std::make_shared<Derivation>();
    IdentityStore store{secrets, derivation};

    // Points into the map and is null when nothing has been stored. A test that needs the old
    // value later has to copy it.
    const std::vector<std::uint8_t>* stored() const {
        auto it = secrets->values.find(std::string(kIdentityKey));
        return it == secrets->values.end() ? nullptr : &it->second;
    }
    // Needs a stored value of 32 bytes and fail switched off. The stored bytes are the private
    // seed, so the public key is computed first and the fingerprint is taken from that.
    td_core::IdentityFingerprint fingerprint_of_stored() const {
        std::array<std::uint8_t, 32> seed{};
        std::copy(stored()->begin(), stored()->end(), seed.begin());
        return derivation->derive_fingerprint(tdlib::p2p::public_key_of(seed).bytes).value();
    }
};

TEST(IdentityStore, EmptyStoreThenEnsureTwiceThenCreate) {
    Store s;
    // An empty store is a success without a fingerprint, not an error, and asking does not create
    // a key.
    EXPECT_EQ(run(s.store.get_current_fingerprint()).value(), std::nullopt);
    EXPECT_EQ(s.stored(), nullptr);

    auto first = run(s.store.ensure()).value();
    ASSERT_NE(s.stored(), nullptr);
    EXPECT_EQ(s.stored()->size(), 32u);
    EXPECT_EQ(first, s.fingerprint_of_stored());
    // A copy, so that the comparisons below would notice a rewrite of the stored bytes.
    const auto key = *s.stored();

    EXPECT_EQ(run(s.store.ensure()).value(), first);
    EXPECT_EQ(*s.stored(), key);  // not rewritten
    EXPECT_EQ(run(s.store.get_current_fingerprint()).value(), first);

    // Unlike ensure, create refuses when an identity exists.
    auto again = run(s.store.create());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "local identity already exists");
    EXPECT_EQ(*s.stored(), key);

    // Another instance over the same secret store sees the same identity.
    IdentityStore other(s.secrets, s.derivation);
    EXPECT_EQ(run(other.get_current_fingerprint()).value(), first);
    EXPECT_EQ(run(other.load_or_create_secret_key()).value().view()[0], key[0]);
}

TEST(IdentityStore, CreateOnEmptyAndLoadOrCreate) {
    Store s;
    auto created = run(s.store.create()).value();
    EXPECT_EQ(created, s.fingerprint_of_stored());

    Store t;
    auto key = run(t.store.load_or_create_secret_key()).value();
    ASSERT_NE(t.stored(), nullptr);
    // The key handed to the caller must be the one that was stored, or the identity would change
    // on the next load.
    EXPECT_TRUE(std::equal(key.view().begin(), key.view().end(), t.stored()->begin()));
    EXPECT_EQ(run(t.store.get_current_fingerprint()).value(), t.fingerprint_of_stored());
    EXPECT_EQ(run(t.store.create()).error().kind, LocalIdentityError::Kind::AlreadyExists);
}

TEST(IdentityStore, StoredValueOfWrongLengthFailsEveryOperationAndStaysAsItIs) {
    // One byte short, one byte long, and present but empty. The last must count as corrupt and not
    // as absent, since treating it as absent would let ensure create a new key over it.
    for (std::size_t len : {31u, 33u, 0u}) {
        Store s;
        s.secrets->values[std::string(kIdentityKey)] = std::vector<std::uint8_t>(len, 7);
        const std::string expected =
            "local identity store error: stored node identity is corrupt: expected 32 bytes, found " + std::to_string(len);
        EXPECT_EQ(run(s.store.create()).error().to_string(), expected);
        EXPECT_EQ(run(s.store.ensure()).error().to_string(), expected);
        EXPECT_EQ(run(s.store.get_current_fingerprint()).error().to_string(), expected);
        EXPECT_EQ(run(s.store.load_or_create_secret_key()).error().to_string(), expected);
        EXPECT_EQ(s.stored()->size(), len);
    }
}

TEST(IdentityStore, StoreAndDerivationFailuresCarryTheirTexts) {
    Store s;
    // The fake reports this error on access, and the store puts its own prefix before the error's
    // text.
    s.secrets->failure = td_core::SecureStorageError{td_core::SecureStorageError::Kind::Unavailable, "no keyring"};
    const auto store_text = "local identity store error: " + s.secrets->failure->to_string();
    EXPECT_EQ(run(s.store.ensure()).error().to_string(), store_text);
    EXPECT_EQ(run(s.store.load_or_create_secret_key()).error().to_string(), store_text);

    // A derivation failure after the write keeps the written key.
    Store d;
    d.derivation->fail = true;
    // Two layers show in the text: the store adds "fingerprint derivation failed: " and the rest
    // comes from the fake.
    EXPECT_EQ(run(d.store.ensure()).error().to_string(),
              "local identity store error: fingerprint derivation failed: identity fingerprint derivation failed: test");
    ASSERT_NE(d.stored(), nullptr);
    // Has to be reset before the next line, because the expected value goes through the same
    // derivation. The retry then succeeds with the key that is already stored.
    d.derivation->fail = false;
    EXPECT_EQ(run(d.store.ensure()).value(), d.fingerprint_of_stored());
}

}  // namespace

}  // namespace network_identity_store_test

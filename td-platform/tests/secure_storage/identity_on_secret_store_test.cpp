// The node identity kept in the real secret stores: the private file store and the desktop
// keyring (gnome-keyring on a private session bus).
#include <gtest/gtest.h>

#include "own_process.hpp"
#include "td_infra/network/identity_store.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_platform/secure_storage/secure_storage.hpp"
#include "td_test/secret_service.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace secure_storage_identity_on_secret_store_test {

namespace {

namespace ss = td_platform::secure_storage;
using td_infra::network::identity_store::IdentityStore;
using td_infra::network::identity_store::kIdentityKey;

// The identity's edge cases on one store; `reopen` gives a new handle on the same store, as a
// restart of the daemon does.
void exercise(const std::function<std::shared_ptr<td_core::SecureStoragePort>()>& reopen) {
    // Stopped before the test ends: the OpenSSL state of its threads is freed as they exit, which
    // a runtime living until static destruction (after OpenSSL's own clean-up) would leak.
    tdlib::async::Runtime rt({.worker_threads = 1});
    auto run = [&rt]<class T>(boost::asio::awaitable<T> a) { return rt.block_on(std::move(a)); };
    auto fingerprints = std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>();
    auto secrets = reopen();
    IdentityStore store(secrets, fingerprints);
    EXPECT_EQ(run(store.get_current_fingerprint()).value(), std::nullopt);
    const auto first = run(store.ensure()).value();
    EXPECT_EQ(run(store.ensure()).value(), first);
    EXPECT_EQ(run(store.create()).error().to_string(), "local identity already exists");

    IdentityStore restarted(reopen(), fingerprints);
    EXPECT_EQ(run(restarted.get_current_fingerprint()).value(), first);
    EXPECT_EQ(secrets->get(kIdentityKey).value()->size(), 32u);

    for (std::size_t len : {31u, 33u}) {
        ASSERT_TRUE(secrets->set(kIdentityKey, std::vector<std::uint8_t>(len, 1)).has_value());
        const std::string text = "local identity store error: stored node identity is corrupt: expected 32 bytes, found " +
                                 std::to_string(len);
        EXPECT_EQ(run(restarted.ensure()).error().to_string(), text);
        EXPECT_EQ(run(restarted.create()).error().to_string(), text);
        EXPECT_EQ(run(restarted.get_current_fingerprint()).error().to_string(), text);
        EXPECT_EQ(run(restarted.load_or_create_secret_key()).error().to_string(), text);
    }
}

TEST(IdentityOnSecretStore, FileStore) {
    td_test::TempDir dir;
    exercise([&] { return std::shared_ptr<td_core::SecureStoragePort>(ss::FileSecureStorage::open(dir / "keyring").value()); });
}

TEST(IdentityOnSecretStore, DesktopKeyring) {
    TD_SKIP_WITHOUT_KEYRING();
    secure_storage_own_process::run_in_own_process("IdentityOnSecretStoreBody.DISABLED_DesktopKeyring");
}

TEST(IdentityOnSecretStoreBody, DISABLED_DesktopKeyring) {
    TD_SKIP_WITHOUT_KEYRING();
    td_test::SecretService keyring;
    keyring.export_env();
    exercise([] { return std::shared_ptr<td_core::SecureStoragePort>(std::make_shared<ss::SystemSecureStorage>("Tandrel-identity")); });
}

}  // namespace

}  // namespace secure_storage_identity_on_secret_store_test

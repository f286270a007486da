// The proof service as the composition root builds it: a key it learned while building or
// verifying a proof must not outlive the session's key.
#include <gtest/gtest.h>

#include <cstdlib>

#include "td_bootstrap/assembly.hpp"
#include "td_bootstrap/space_setup.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"

namespace tests_proof_wiring_test {

namespace {

using td_test::run;

// Points the home, data and cache directories into a temporary one. The environment belongs to the
// whole process, so this object has to exist before the dependencies are assembled.
struct IsolatedProfile {
    td_test::TempDir home;
    IsolatedProfile() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        ::setenv("TD_DISABLE_SYSTEM_CLIPBOARD", "1", 1);
        ::unsetenv("TD_PROFILE");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
};

TEST(ProofWiring, AVerifiedProofFailsAfterLockAndAfterFactoryReset) {
    IsolatedProfile profile;
    auto deps = td_bootstrap::assembly::assemble_dependencies({});
    ASSERT_TRUE(deps.has_value()) << deps.error().to_string();
    const auto proofs = td_bootstrap::space_setup::build_proof_service(*deps);
    auto& access = *deps->space_access;
    const td_core::SpaceId space("space-1");
    const std::array<std::uint8_t, 32> nonce{7};

    ASSERT_TRUE(run(access.initialize(space, "correct horse battery")).has_value());
    // Takes the session's current key, builds a proof with it and verifies it once. That success
    // matters: it shows that the proof is good and makes the service use the key, so a later
    // refusal can only come from the ended session.
    auto proven = [&] {
        auto key = run(access.current_master_key());
        EXPECT_TRUE(key.has_value() && key->has_value());
        auto proof = run(proofs->build_proof("session-1", std::string(space.str()), nonce, **key));
        EXPECT_TRUE(run(proofs->verify_proof(proof, nonce)));
        return proof;
    };

    // Lock comes first because the space can be unlocked again afterwards, which gives the
    // factory-reset round a key to build its own proof with.
    for (const char* how : {"lock", "factory_reset"}) {
        auto proof = proven();
        if (std::string_view(how) == "lock") {
            ASSERT_TRUE(run(access.lock(space)).has_value());
        } else {
            ASSERT_TRUE(run(access.factory_reset(space)).has_value());
        }
        // Same proof and same nonce as in the successful check; only the session has changed.
        EXPECT_FALSE(run(proofs->verify_proof(proof, nonce))) << how;
        if (std::string_view(how) == "lock") {
            ASSERT_TRUE(run(access.unlock(space, "correct horse battery")).has_value());
        }
    }
}

}  // namespace

}  // namespace tests_proof_wiring_test

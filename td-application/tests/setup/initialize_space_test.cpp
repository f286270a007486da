/*
 * Runs the space set-up use case against in-memory ports and checks both its result and what it
 * leaves in each port. The order of steps matters throughout: completed setup, passphrase match
 * and device name are checked before any key material is created, and the completed status is
 * written last. A failure in between therefore leaves a key slot but no completed setup, and a
 * later run with the same passphrase must finish the job. Tests arrange the fakes, execute a
 * command, then compare errors, counters and stored rows.
 */
#include <gtest/gtest.h>

#include "setup/fakes.hpp"
#include "td_application/usecases/setup/initialize_space.hpp"

namespace setup_initialize_space_test {

using namespace td_app_test;
using td_application::InitializeSpaceError;
using td_application::usecases::setup::initialize_space::InitializeSpaceCommand;
using td_application::usecases::setup::initialize_space::InitializeSpaceUseCase;
using K = InitializeSpaceError::Kind;
using SAK = td_core::SpaceAccessError::Kind;

namespace {

// One device with its ports and the use case wired to them. The pointers are shared, so a change a
// test makes to a fake is seen by the next execute.
struct World {
    std::shared_ptr<FakeSpaceAccess> access = std::make_shared<FakeSpaceAccess>();
    std::shared_ptr<FakeLocalIdentity> identity = std::make_shared<FakeLocalIdentity>();
    std::shared_ptr<FakeMembers> members = std::make_shared<FakeMembers>();
    std::shared_ptr<FakeSetupStatus> status = std::make_shared<FakeSetupStatus>();
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Must stay below the fakes: members are initialised in declaration order, and this one copies
    // the pointers above it.
    InitializeSpaceUseCase uc{access, identity, std::make_shared<FakeDeviceId>(), members, status, settings, clock};

    auto execute(InitializeSpaceCommand c) { return run(uc.execute(std::move(c))); }
    // The defaults form a valid command, so a test states just the part it wants to go wrong.
    static InitializeSpaceCommand command(std::optional<std::string> name = "Laptop", std::string pass = "pw",
                                          std::string confirm = "pw") {
        return {std::move(pass), std::move(confirm), std::move(name)};
    }
};

// Inheriting the world lets test bodies use its fields directly, and gtest builds a new fixture
// for each test, so no state carries over.
struct InitializeSpace : ::testing::Test, World {};

bool is_uuid_v4(const std::string& s) {
    // The length is tested first, which makes the read at index 14 valid. That index is the first
    // character of the third group, where a UUID keeps its version.
    if (s.size() != 36 || s[14] != '4') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both ways: a dash in the wrong place and a missing dash where one belongs.
        if (dash != (s[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        // isxdigit accepts A to F, so upper case needs its own refusal. The cast to unsigned char
        // is required because these functions are undefined for negative values.
        if (std::isupper(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

TEST_F(InitializeSpace, CreatesTheSpaceTheOwnerMemberAndCompletesSetup) {
    auto r = execute(command());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(is_uuid_v4(r->space_id.str())) << r->space_id.str();
    EXPECT_EQ(r->self_device_id.str(), "device-1");
    // The fake stores the sixteen characters without dashes; the result shows them in groups of
    // four with their letter case kept.
    EXPECT_EQ(r->fingerprint, "ABCD-1234-efgh-5678");
    EXPECT_EQ(status->status, (td_core::SetupStatus{true, r->space_id.str()}));
    EXPECT_TRUE(access->unlocked);

    ASSERT_EQ(members->rows.size(), 1u);
    const auto& m = members->rows[0];
    EXPECT_EQ(m.device_id.str(), "device-1");
    EXPECT_EQ(m.device_name, "Laptop");
    EXPECT_EQ(m.identity_fingerprint.as_str(), "ABCD-1234-efgh-5678");
    // The join time comes from the injected clock, which allows an exact comparison instead of a
    // tolerance.
    EXPECT_EQ(m.joined_at, *tdlib::time::UtcDateTime::from_unix_millis(clock->ms));
    td_core::ContentTypes all{true, true, true, true, true, true};
    EXPECT_EQ(m.sync_preferences, (td_core::MemberSyncPreferences{true, true, all, all}));

    // A second space id on every call: two fresh runs never share one.
    World other;
    EXPECT_NE(other.execute(command())->space_id, r->space_id);
}

TEST_F(InitializeSpace, ChoosesAndSavesTheDeviceName) {
    struct Case {
        // The stored name and the requested name, followed by the name the member gets, whether a
        // save happens, and what the settings hold afterwards.
        std::optional<std::string> stored, requested;
        std::string member_name;
        bool saved;
        std::optional<std::string> stored_after;
    };
    const Case cases[] = {
        {"Laptop ", " Laptop", "Laptop", true, "Laptop"},  // compared untrimmed: "Laptop " differs
        {"Laptop", "  Laptop\t", "Laptop", false, "Laptop"},
        {std::nullopt, " Box ", "Box", true, "Box"},
        {"  Desk  ", "   ", "Desk", false, "  Desk  "},  // a blank request is no request
        {"  Desk  ", std::nullopt, "Desk", false, "  Desk  "},
        {"Old", "New", "New", true, "New"},
    };
    for (const auto& c : cases) {
        // A completed run blocks the next, so every case starts on a fresh device.
        World t;
        t.settings->settings.general.device_name = c.stored;
        auto r = t.execute(command(c.requested));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(t.members->rows.at(0).device_name, c.member_name) << c.member_name;
        // In the fifth case the member is named Desk while the settings keep the padded text:
        // trimming a stored name for use does not by itself cause a save.
        EXPECT_EQ(t.settings->saves, c.saved ? 1 : 0) << c.member_name;
        EXPECT_EQ(t.settings->settings.general.device_name, c.stored_after) << c.member_name;
    }
}

TEST_F(InitializeSpace, ErrorPrecedence) {
    // Completed setup wins over everything and touches nothing else.
    status->status = {true, "space-a"};
    // This command is also wrong in its passphrases and lacks a name, so the error shows which
    // check comes first.
    auto r = execute(command(std::nullopt, "a", "b"));
    EXPECT_EQ(r.error(), (InitializeSpaceError{K::SetupAlreadyCompleted, {}}));
    EXPECT_EQ(r.error().to_string(), "setup has already been completed on this device");
    EXPECT_EQ(settings->loads, 0);
    EXPECT_EQ(access->initialize_calls, 0);

    // A mismatch (letter case counts) comes before the name and before the settings are read.
    status->status = {};
    // The name is still missing here, so getting the mismatch error proves that the passphrases
    // are compared earlier.
    r = execute(command(std::nullopt, "secret", "Secret"));
    EXPECT_EQ(r.error().to_string(), "passphrase and confirmation do not match");
    EXPECT_EQ(settings->loads, 0);

    r = execute(command(std::nullopt));
    EXPECT_EQ(r.error().to_string(), "device name is required");
    r = execute(command("  "));
    EXPECT_EQ(r.error().kind, K::DeviceNameRequired);
    // Neither the mismatch nor the missing name may reach the key slot, or a mere typing error
    // would leave key material behind.
    EXPECT_EQ(access->initialize_calls, 0);
    EXPECT_EQ(settings->saves, 0);

    // The command is valid this time, so the failing status read is what stops the run; its text
    // is passed on as a storage error.
    status->get_error = "disk gone";
    EXPECT_EQ(execute(command()).error(), (InitializeSpaceError{K::Storage, "disk gone"}));
}

TEST_F(InitializeSpace, MapsSpaceAccessFailures) {
    access->initialize_error = td_core::SpaceAccessError::internal("keyring down");
    EXPECT_EQ(execute(command()).error(), (InitializeSpaceError{K::Internal, "space access internal error: keyring down"}));
    // An error kind that initialize is not expected to raise still has to reach the user with its
    // own text, here through the unexpected-error wording.
    access->initialize_error = td_core::SpaceAccessError{SAK::NotUnlocked, {}};
    EXPECT_EQ(execute(command()).error().to_string(), "unexpected space access error during initialize: space not unlocked");
    EXPECT_EQ(status->status, td_core::SetupStatus{});
}

TEST_F(InitializeSpace, ExistingKeySlotWithAnotherPassphraseIsAlreadyInitialised) {
    access->slot_passphrase = "someone else's";
    settings->settings.general.device_name = "Old";
    auto r = execute(command("New"));
    EXPECT_EQ(r.error().to_string(), "space is already initialised");
    // The name was saved at step 4, before space access refused.
    EXPECT_EQ(settings->settings.general.device_name, "New");
    // A refused passphrase must neither complete setup nor add an owner, since the existing slot
    // belongs to another passphrase.
    EXPECT_FALSE(status->status.has_completed);
    EXPECT_TRUE(members->rows.empty());
}

TEST_F(InitializeSpace, RetriesAfterAFailureBehindTheKeyMaterial) {
    struct Case {
        const char* step;
        std::function<void(World&)> break_it, mend_it;
        InitializeSpaceError error;
    };
    // Each case breaks one step that runs after the key slot is created, names the expected error,
    // and then undoes the damage.
    const Case cases[] = {
        {"identity", [](auto& t) { t.identity->error = td_core::LocalIdentityError{td_core::LocalIdentityError::Kind::Store, "no keyring"}; },
         [](auto& t) { t.identity->error.reset(); }, {K::Storage, "no keyring"}},
        {"clock", [](auto& t) { t.clock->ms = INT64_MAX; }, [](auto& t) { t.clock->ms = 1'700'000'000'000; },
         {K::Internal, "clock returned invalid timestamp"}},
        {"member", [](auto& t) { t.members->error = td_core::MembershipError{td_core::MembershipError::Kind::Repository, "locked"}; },
         [](auto& t) { t.members->error.reset(); }, {K::Storage, "membership repository failure: locked"}},
        {"status", [](auto& t) { t.status->set_error = "read-only"; }, [](auto& t) { t.status->set_error.reset(); },
         {K::Storage, "read-only"}},
    };
    for (const auto& c : cases) {
        World t;
        c.break_it(t);
        EXPECT_EQ(t.execute(command()).error(), c.error) << c.step;
        // The slot survives the failure, which is what makes the retry below different from a
        // first run.
        EXPECT_TRUE(t.access->slot_passphrase.has_value()) << c.step;
        c.mend_it(t);
        t.access->unlocked = false;  // as after a restart

        // The leftover slot must not be taken over with a new passphrase: the run is refused, and
        // the space stays locked and setup incomplete.
        auto wrong = t.execute(command("Laptop", "other", "other"));
        EXPECT_EQ(wrong.error().kind, K::SpaceAlreadyInitialized) << c.step;
        EXPECT_FALSE(t.status->status.has_completed) << c.step;
        EXPECT_FALSE(t.access->unlocked) << c.step;

        // initialize refuses the filled slot even for the right passphrase, so success here
        // depends on opening the existing one.
        auto retry = t.execute(command());
        ASSERT_TRUE(retry.has_value()) << c.step << ": " << retry.error().to_string();
        EXPECT_TRUE(t.access->unlocked) << c.step;
        EXPECT_EQ(t.status->status, (td_core::SetupStatus{true, retry->space_id.str()})) << c.step;
        // In the status case the first run had already stored the owner. The retry upserts the
        // same device id, so the row is replaced and not doubled.
        EXPECT_EQ(t.members->rows.size(), 1u) << c.step;
    }
}

TEST_F(InitializeSpace, IdentityThatBreaksItsContractIsAStorageFailure) {
    // ensure is meant to return an existing identity, so this error means a broken adapter. It is
    // reported with a text that names the contract instead of being treated as success.
    identity->error = td_core::LocalIdentityError{td_core::LocalIdentityError::Kind::AlreadyExists, {}};
    EXPECT_EQ(execute(command()).error().to_string(),
              "local identity adapter raised AlreadyExists from ensure(); violates LocalIdentityPort idempotency "
              "contract");
}

}  // namespace

}  // namespace setup_initialize_space_test

/*
 * Drives SpaceSetupFacade over fakes that live in memory: initializing a space, resuming the
 * session at start, and holding the device while a confirmed switch to another space is
 * unfinished. The facade and the use cases behind it share the same fakes, so a test puts state or
 * an error into a fake, calls the facade, and then reads the counters and records the fakes kept.
 * The fixture covers the plain cases. The test of a recorded switch builds its own facade for each
 * case, because it also needs a pause to look at and a redeem use case, and there the hold is
 * taken before the resume, as at a start.
 */
#include <gtest/gtest.h>

#include "setup/fakes.hpp"
#include "td_application/facade/space_setup/facade.hpp"

namespace setup_space_setup_facade_test {

using namespace td_app_test;
using td_application::ResumeSessionError;
using td_application::facade::space_setup::facade::ReachabilityCheck;
using td_application::facade::space_setup::facade::SpaceSetupFacade;
using td_application::usecases::setup::initialize_space::InitializeSpaceUseCase;
using td_application::usecases::pairing::redeem_invitation::JoinerPairingError;
using td_application::usecases::pairing::redeem_invitation::RedeemPairingInvitationUseCase;
using td_application::usecases::setup::switch_space::SwitchSpaceUseCase;
using RK = ResumeSessionError::Kind;
using SAK = td_core::SpaceAccessError::Kind;

namespace {

// The count goes up before the failure is decided, so a probe that fails is counted like one that
// succeeds. That lets a test tell a probe that was ignored from one that was never made.
struct CountingReachability final : ReachabilityCheck {
    int calls = 0;
    bool fail = false;
    boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, td_application::EnsureReachableAllError>>
    ensure_reachable_all() override {
        ++calls;
        if (fail) co_return std::unexpected(td_application::EnsureReachableAllError{{}, "peer_addr_repo.list: x"});
        co_return td_core::ports::ReachabilityReport{};
    }
};

// The fakes are shared pointers so that the tests can change them after the facade has been built
// over them. The facade must stay the last member: members are initialized in the order they are
// declared, and its initializer reads the ones above it.
struct SpaceSetup : ::testing::Test {
    std::shared_ptr<FakeSpaceAccess> access = std::make_shared<FakeSpaceAccess>();
    std::shared_ptr<FakeSetupStatus> status = std::make_shared<FakeSetupStatus>();
    std::shared_ptr<FakeMigrationState> phase = std::make_shared<FakeMigrationState>();
    std::shared_ptr<FakeKeyMigration> keys = std::make_shared<FakeKeyMigration>();
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<CountingReachability> reachability = std::make_shared<CountingReachability>();
    SpaceSetupFacade facade{status, access,
                            std::make_shared<InitializeSpaceUseCase>(
                                access, std::make_shared<FakeLocalIdentity>(), std::make_shared<FakeDeviceId>(),
                                std::make_shared<FakeMembers>(), status, settings, std::make_shared<FakeClock>()),
                            std::make_shared<SwitchSpaceUseCase>(
                                td_application::usecases::setup::switch_space::SwitchSpacePorts{
                                    .setup_status = status, .migration_state = phase, .key_migration = keys}),
                            reachability};

    // A resume needs both halves. With the status alone there is nothing to resume, and with the
    // passphrase alone the facade stops at the incomplete setup; other tests here set just one of
    // them on purpose.
    void set_up_space() {
        status->status = {true, "space-a"};
        access->slot_passphrase = "pw";
    }
};

TEST_F(SpaceSetup, InitializeProbesPeersOnlyOnSuccessAndIgnoresTheProbe) {
    // The probe is made to fail, yet the initialization below succeeds: peers that cannot be
    // reached do not undo a space that was created.
    reachability->fail = true;
    auto r = run(facade.initialize_space({"pw", "pw", "Laptop"}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(reachability->calls, 1);
    // The same input fails the second time because the first call left its state in the shared
    // fakes. The count stays at 1, so a failed initialization makes no probe.
    EXPECT_FALSE(run(facade.initialize_space({"pw", "pw", "Laptop"})).has_value());
    EXPECT_EQ(reachability->calls, 1);
}

TEST_F(SpaceSetup, ResumeSkipsEverythingBeforeSetupIsComplete) {
    // The slot could be opened, but the status still has its default, which is not complete. The
    // answer is a plain false rather than an error, and the space access is not asked to resume at
    // all.
    access->slot_passphrase = "pw";
    EXPECT_EQ(run(facade.try_resume_session()), false);
    EXPECT_EQ(access->resume_calls, 0);

    // A status that cannot be read is an error, unlike one that says setup is incomplete. Its text
    // is passed on without a prefix.
    status->get_error = "unreadable";
    EXPECT_EQ(run(facade.try_resume_session()).error(), (ResumeSessionError{RK::Internal, "unreadable"}));
}

TEST_F(SpaceSetup, ResumesTheSessionWhenNoSwitchIsRecorded) {
    set_up_space();
    EXPECT_EQ(run(facade.try_resume_session()), true);
    EXPECT_TRUE(access->unlocked);
    // With no switch recorded there is no phase to write. The one discard of all migration keys
    // happens here because no recorded switch can still need them.
    EXPECT_EQ(phase->writes, 0);
    EXPECT_EQ(keys->discard_all_calls, 1);
}

TEST_F(SpaceSetup, NothingToResumeLeavesARecordedSwitchAlone) {
    // No slot passphrase is set, so the set-up space has nothing to resume from. The answer is
    // false, and the prepared switch must stay as recorded, since the resume did not get far
    // enough to deal with it.
    status->status = {true, "space-a"};
    phase->phase = td_core::MigrationPhase{td_core::MigrationPhase::Prepared{"mig-1-00000000"}};
    EXPECT_EQ(run(facade.try_resume_session()), false);
    EXPECT_EQ(phase->writes, 0);
}

TEST_F(SpaceSetup, AFailedResumeOfARecordedSwitchIsReportedAndLeavesItRecorded) {
    set_up_space();
    // The record is already swapped to space-b while the status still names space-a, so finishing
    // has to write the status. The set error makes just that write fail, after the session itself
    // was resumed.
    const td_core::MigrationPhase recorded{td_core::MigrationPhase::Swapped{"mig-1-00000000", "space-b"}};
    phase->phase = recorded;
    status->set_error = "disk full";
    auto r = run(facade.try_resume_session());
    ASSERT_FALSE(r.has_value());
    // The finish is the live one's: held, and finished at the next start.
    EXPECT_EQ(r.error(), (ResumeSessionError{RK::Internal,
                                             "migration resume failed: internal error: the switch was confirmed but could "
                                             "not be finished (storage failure: disk full); capture is paused until the "
                                             "daemon is restarted, which finishes it"}));
    // The record and the keys must both outlive the failure, because the next start finishes the
    // switch from them. Clearing the phase or discarding the keys here would leave that start
    // nothing to work from.
    EXPECT_EQ(phase->phase, recorded);
    EXPECT_EQ(phase->writes, 0);
    EXPECT_EQ(keys->discard_all_calls, 0);
}

// A confirmed switch recorded at start holds captures before the session can be resumed under
// the key the device is leaving, and until the switch is finished, however the resume fails
// before it reaches the finish. A switch not confirmed, or finished but for its backups, holds
// nothing.
TEST(SpaceSetupStart, ARecordedConfirmedSwitchHoldsCapturesUntilItIsFinished) {
    // Handshake done and swapped are the confirmed phases, and both name the space being joined.
    // Prepared comes before the confirmation and carries only the migration id.
    const td_core::MigrationPhase done{td_core::MigrationPhase::HandshakeDone{"mig-1-00000000", "space-b"}};
    const td_core::MigrationPhase swapped{td_core::MigrationPhase::Swapped{"mig-1-00000000", "space-b"}};
    const td_core::MigrationPhase prepared{td_core::MigrationPhase::Prepared{"mig-1-00000000"}};
    // Whether a swapped record still holds depends on the status: with space-a the switch to
    // space-b is unfinished, with space-b the device has already arrived and only backups remain.
    // A record that cannot be read holds even if nothing is recorded, since the hold cannot tell
    // the two apart.
    struct Case {
        const char* name;
        std::optional<td_core::MigrationPhase> phase;
        std::string space;  // the setup status's
        bool held;
        bool unreadable = false;  // the hold's own read of the record fails
    } cases[] = {
        {"handshake done", done, "space-a", true},
        {"swapped", swapped, "space-a", true},
        {"swapped, only its backups left", swapped, "space-b", false},
        {"prepared", prepared, "space-a", false},
        {"nothing recorded", std::nullopt, "space-a", false},
        {"handshake done, unreadable at the hold", done, "space-a", true, true},
        {"nothing recorded, unreadable at the hold", std::nullopt, "space-a", true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto access = std::make_shared<FakeSpaceAccess>();
        auto status = std::make_shared<FakeSetupStatus>();
        auto phase = std::make_shared<FakeMigrationState>();
        // The test keeps its own pointer to the pause given to the switch use case, so it can try
        // the gate directly and not just ask the use case whether it holds.
        auto pause = std::make_shared<td_core::SpaceSwitchPause>();
        status->status = {true, k.space};
        access->slot_passphrase = "pw";
        phase->phase = k.phase;
        auto switching = std::make_shared<SwitchSpaceUseCase>(td_application::usecases::setup::switch_space::SwitchSpacePorts{
            .setup_status = status, .migration_state = phase, .key_migration = std::make_shared<FakeKeyMigration>(),
            .pause = pause});
        // The redeem use case gets null for its first two arguments. Each redeem here is expected
        // to be refused because the device is set up, so it must be turned away before either of
        // them is needed.
        SpaceSetupFacade facade{status, access,
                                std::make_shared<InitializeSpaceUseCase>(
                                    access, std::make_shared<FakeLocalIdentity>(), std::make_shared<FakeDeviceId>(),
                                    std::make_shared<FakeMembers>(), status, std::make_shared<FakeSettings>(),
                                    std::make_shared<FakeClock>()),
                                switching, std::make_shared<CountingReachability>(), nullptr,
                                std::make_shared<RedeemPairingInvitationUseCase>(nullptr, nullptr, status,
                                                                                 std::make_shared<FakeClock>(), access)};
        // Entering yields a value only while nothing holds the pause. The result is a temporary
        // that is gone at the end of the expression, so one check does not stay entered during the
        // next.
        const auto passes = [&] { return td_core::SpaceSwitchPause::enter(pause).has_value(); };
        // A redeem is refused with what holds the device, or as the set-up device it is.
        const auto redeem_refusal = [&] {
            // Held or not, the refusal has the kind AlreadySetUp, so only the detail tells the two
            // apart. That is why the detail is returned for comparison.
            auto redeemed = run(facade.redeem_pairing_invitation({"TD-1234", "pw"}));
            if (redeemed) return std::string("redeemed");
            EXPECT_EQ(redeemed.error().kind, JoinerPairingError::Kind::AlreadySetUp) << redeemed.error().to_string();
            return redeemed.error().detail;
        };
        // The expected text is built from the reason the switch use case gives at that moment.
        // When the reason changes between steps, the refusal has to change with it, and a stale
        // copy would fail the comparison.
        const auto refused_for = [&](const std::optional<std::string>& why) {
            return why ? "this device cannot join a space now: " + *why
                       : std::string("this device already belongs to a space; switch spaces to join another one");
        };
        // No invitation is issued while the device is held: a joiner would join the space it leaves.
        // (This facade runs no peer node: one that is not held gets that far.)
        const auto invite_refusal = [&] {
            auto issued = run(facade.issue_pairing_invitation());
            return issued ? std::string("issued") : issued.error().to_string();
        };
        const auto invite_refused_for = [&](const std::optional<std::string>& why) {
            return why ? "this device cannot invite a device now: " + *why : std::string("network is not started");
        };
        // One failing read is used up by the hold itself, so the resume that follows can read the
        // record again.
        phase->failing_reads = k.unreadable ? 1 : 0;
        run(facade.hold_recorded_switch());
        // The hold has to show in four places that agree: the pause, the reason given by the use
        // case, the redeem refusal and the invitation refusal.
        EXPECT_EQ(passes(), !k.held);
        EXPECT_EQ(switching->held().has_value(), k.held);
        EXPECT_EQ(redeem_refusal(), refused_for(switching->held()));
        EXPECT_EQ(invite_refusal(), invite_refused_for(switching->held()));
        if (!k.held) continue;
        if (!k.phase) {
            // The resume reads it: nothing to finish, nothing held.
            EXPECT_EQ(run(facade.try_resume_session()), true);
            EXPECT_TRUE(passes());
            EXPECT_FALSE(switching->held().has_value());
            continue;
        }
        // The resume fails before the finish: still held, and said.
        access->resume_error = td_core::SpaceAccessError::internal("I/O failure");
        EXPECT_FALSE(run(facade.try_resume_session()).has_value());
        EXPECT_FALSE(passes());
        ASSERT_TRUE(switching->held().has_value());
        // The resume failed at the space access, before the record was looked at again, so the
        // reason is still the one set by the hold: unreadable in the one case, not finished in the
        // other.
        EXPECT_NE(switching->held()->find(k.unreadable ? "could not be read" : "not finished"), std::string::npos)
            << *switching->held();
        EXPECT_EQ(redeem_refusal(), refused_for(switching->held()));
        EXPECT_EQ(invite_refusal(), invite_refused_for(switching->held()));
        // So does a resume that cannot read what is recorded.
        access->resume_error.reset();
        // With the access error cleared, the read of the record is the only step set to fail. A
        // hold must not be lifted on the strength of a record nobody could read.
        phase->failing_reads = 1;
        EXPECT_FALSE(run(facade.try_resume_session()).has_value());
        EXPECT_FALSE(passes());
        EXPECT_TRUE(switching->held().has_value());
        // A finish that fails leaves its own hold, which says why. (These fakes move no data:
        // only a run swapped already gets that far with them.)
        if (!std::holds_alternative<td_core::MigrationPhase::Swapped>(k.phase->value)) continue;
        access->resume_error.reset();
        // Of the held cases only the swapped one with space-a gets here. Its finish has to write
        // the status, and that write fails.
        status->set_error = "disk full";
        EXPECT_FALSE(run(facade.try_resume_session()).has_value());
        EXPECT_FALSE(passes());
        ASSERT_TRUE(switching->held().has_value());
        // The reason has moved on from "not finished" to "could not be finished", so the failed
        // finish replaced the earlier hold without opening the pause in between steps the test can
        // see.
        EXPECT_NE(switching->held()->find("could not be finished"), std::string::npos) << *switching->held();
        EXPECT_EQ(redeem_refusal(), refused_for(switching->held()));
        EXPECT_EQ(invite_refusal(), invite_refused_for(switching->held()));
    }
}

TEST_F(SpaceSetup, MapsSpaceAccessFailuresOfTheResume) {
    set_up_space();
    // A missing slot and a wrong passphrase both become KeyringMiss, so a caller cannot tell them
    // apart. The kinds mapped to Internal carry text instead: an internal "dbus" becomes "space
    // access internal error: dbus".
    const std::pair<td_core::SpaceAccessError, ResumeSessionError> cases[] = {
        {{SAK::NotInitialized, {}}, {RK::KeyringMiss, {}}},
        {{SAK::WrongPassphrase, {}}, {RK::KeyringMiss, {}}},
        {{SAK::KeyMaterialCorrupted, {}}, {RK::CorruptedKeyMaterial, {}}},
        {{SAK::NotUnlocked, {}}, {RK::Internal, "space not unlocked"}},
        {td_core::SpaceAccessError::internal("dbus"), {RK::Internal, "space access internal error: dbus"}},
    };
    for (const auto& [given, expected] : cases) {
        // One fixture serves all the cases, since each failure is set anew before the call and
        // replaces the one before it.
        access->resume_error = given;
        EXPECT_EQ(run(facade.try_resume_session()).error(), expected) << given.to_string();
    }
}

}  // namespace

}  // namespace setup_space_setup_facade_test

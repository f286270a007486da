#include <gtest/gtest.h>

#include "setup/fakes.hpp"
#include "td_application/facade/space_setup/facade.hpp"

namespace setup_space_setup_facade_test {

using namespace td_app_test;
using td_application::ResumeSessionError;
using td_application::facade::space_setup::facade::ReachabilityCheck;
using td_application::facade::space_setup::facade::SpaceSetupFacade;
using td_application::usecases::setup::initialize_space::InitializeSpaceUseCase;
using td_application::usecases::setup::switch_space::SwitchSpaceUseCase;
using RK = ResumeSessionError::Kind;
using SAK = td_core::SpaceAccessError::Kind;

namespace {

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

    void set_up_space() {
        status->status = {true, "space-a"};
        access->slot_passphrase = "pw";
    }
};

TEST_F(SpaceSetup, InitializeProbesPeersOnlyOnSuccessAndIgnoresTheProbe) {
    reachability->fail = true;
    auto r = run(facade.initialize_space({"pw", "pw", "Laptop"}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(reachability->calls, 1);
    EXPECT_FALSE(run(facade.initialize_space({"pw", "pw", "Laptop"})).has_value());
    EXPECT_EQ(reachability->calls, 1);
}

TEST_F(SpaceSetup, ResumeSkipsEverythingBeforeSetupIsComplete) {
    access->slot_passphrase = "pw";
    EXPECT_EQ(run(facade.try_resume_session()), false);
    EXPECT_EQ(access->resume_calls, 0);

    status->get_error = "unreadable";
    EXPECT_EQ(run(facade.try_resume_session()).error(), (ResumeSessionError{RK::Internal, "unreadable"}));
}

TEST_F(SpaceSetup, ResumesTheSessionWhenNoSwitchIsRecorded) {
    set_up_space();
    EXPECT_EQ(run(facade.try_resume_session()), true);
    EXPECT_TRUE(access->unlocked);
    EXPECT_EQ(phase->writes, 0);
    EXPECT_EQ(keys->discard_all_calls, 1);
}

TEST_F(SpaceSetup, NothingToResumeLeavesARecordedSwitchAlone) {
    status->status = {true, "space-a"};
    phase->phase = td_core::MigrationPhase{td_core::MigrationPhase::Prepared{"mig-1-00000000"}};
    EXPECT_EQ(run(facade.try_resume_session()), false);
    EXPECT_EQ(phase->writes, 0);
}

TEST_F(SpaceSetup, AFailedResumeOfARecordedSwitchIsReportedAndLeavesItRecorded) {
    set_up_space();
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
    EXPECT_EQ(phase->phase, recorded);
    EXPECT_EQ(phase->writes, 0);
    EXPECT_EQ(keys->discard_all_calls, 0);
}

TEST_F(SpaceSetup, MapsSpaceAccessFailuresOfTheResume) {
    set_up_space();
    const std::pair<td_core::SpaceAccessError, ResumeSessionError> cases[] = {
        {{SAK::NotInitialized, {}}, {RK::KeyringMiss, {}}},
        {{SAK::WrongPassphrase, {}}, {RK::KeyringMiss, {}}},
        {{SAK::KeyMaterialCorrupted, {}}, {RK::CorruptedKeyMaterial, {}}},
        {{SAK::NotUnlocked, {}}, {RK::Internal, "space not unlocked"}},
        {td_core::SpaceAccessError::internal("dbus"), {RK::Internal, "space access internal error: dbus"}},
    };
    for (const auto& [given, expected] : cases) {
        access->resume_error = given;
        EXPECT_EQ(run(facade.try_resume_session()).error(), expected) << given.to_string();
    }
}

}  // namespace

}  // namespace setup_space_setup_facade_test

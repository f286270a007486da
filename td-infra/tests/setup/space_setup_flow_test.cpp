// Space initialisation and the start-up session resume over the real files, database and key
// material of a profile.

#include <gtest/gtest.h>

#include "tdlib/async/runtime.hpp"

#include <functional>

#include "db/db_test_support.hpp"
#include "support/memory_secrets.hpp"
#include "support/run.hpp"
#include "td_application/facade/space_setup/facade.hpp"
#include "td_application/usecases/setup/initialize_space.hpp"
#include "td_infra/db/repositories/migration_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/migration_state.hpp"
#include "td_infra/network/identity_store.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_infra/security/key_migration_adapter.hpp"
#include "td_test/log_capture.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "tdlib/async/clock.hpp"
#include "td_infra/system/device_id.hpp"
#include "tdlib/json/value.hpp"

namespace setup_space_setup_flow_test {

namespace {

using namespace td_application::usecases::setup::initialize_space;
using td_application::InitializeSpaceError;
using td_application::ResumeSessionError;
using td_application::facade::space_setup::facade::SpaceSetupFacade;
using td_application::usecases::setup::switch_space::SwitchSpaceUseCase;
// The identity store runs the secret store on the blocking pool: a runtime waits for it. One per
// call: stopped before the process exits, its threads free their OpenSSL state as they end, which
// a static runtime (stopped after OpenSSL's own exit clean-up) would leak.
template <class T>
T run(boost::asio::awaitable<T> a) {
    // The runtime lives for this one call, and `block_on` returns only when the coroutine has
    // finished. Temporaries passed to a port inside the `run(...)` expression therefore outlive
    // the coroutine that may refer to them.
    tdlib::async::Runtime rt({.worker_threads = 1});
    return rt.block_on(std::move(a));
}
using K = InitializeSpaceError::Kind;

// Lets one call of a port fail on demand, passing everything else to the real adapter.
struct FailingIdentity final : td_core::ports::LocalIdentityPort {
    // Empty until the `Profile` constructor fills it in; the calls below use it unchecked.
    std::shared_ptr<td_core::ports::LocalIdentityPort> inner;
    bool fail = false;
    Result<td_core::IdentityFingerprint> create() override { return inner->create(); }
    // Only this call obeys the switch. `create` and `get_current_fingerprint` always reach the
    // real store, so a test can still look at the identity while `ensure` is failing.
    Result<td_core::IdentityFingerprint> ensure() override {
        if (fail) co_return std::unexpected(td_core::LocalIdentityError{td_core::LocalIdentityError::Kind::Store, "keyring locked"});
        co_return co_await inner->ensure();
    }
    Result<std::optional<td_core::IdentityFingerprint>> get_current_fingerprint() override {
        return inner->get_current_fingerprint();
    }
};

// Real time until `broken` is set, then the lowest 64-bit value, which the initialisation has to
// refuse as a time. This port has no error result, so an impossible time is the way to make the
// clock step fail.
struct SteppingClock final : tdlib::async::ClockPort {
    bool broken = false;
    std::int64_t now_ms() const override { return broken ? INT64_MIN : tdlib::async::SystemClock().now_ms(); }
};

// Only `upsert` can be made to fail. Reads still reach the database, so a test can list the rows
// whatever the switch says.
struct FailingMembers final : td_core::ports::MemberRepositoryPort {
    std::shared_ptr<td_core::ports::MemberRepositoryPort> inner;
    bool fail = false;
    template <class T>
    using R = boost::asio::awaitable<std::expected<T, td_core::MembershipError>>;
    R<std::optional<td_core::SpaceMember>> get(const td_core::DeviceId& id) override { return inner->get(id); }
    R<std::vector<td_core::SpaceMember>> list() override { return inner->list(); }
    R<void> upsert(const td_core::SpaceMember& m) override {
        // Fails before the inner repository is reached, so the database is left as it was.
        if (fail) co_return std::unexpected(td_core::MembershipError{td_core::MembershipError::Kind::Repository, "database is locked"});
        co_return co_await inner->upsert(m);
    }
    R<bool> remove(const td_core::DeviceId& id) override { return inner->remove(id); }
};

// Only the write can be made to fail, so the flow still reads the true status and gets as far as
// recording completion.
struct FailingStatus final : td_core::SetupStatusPort {
    std::shared_ptr<td_core::SetupStatusPort> inner;
    bool fail = false;
    boost::asio::awaitable<std::expected<td_core::SetupStatus, tdlib::error::Error>> get_status() override {
        return inner->get_status();
    }
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> set_status(const td_core::SetupStatus& s) override {
        if (fail) co_return std::unexpected(tdlib::error::Error::msg("disk full"));
        co_return co_await inner->set_status(s);
    }
};

// One profile: the vault, "settings.json", the database and an in-memory secret store.
struct Profile {
    // Declared first on purpose: the initialisers of `settings` and `phase` below build their
    // paths from it, and as members are destroyed in reverse order the directory outlives the
    // database pool and the stores that use it.
    td_test::TempDir dir;
    std::optional<td_infra::db::DbPool> pool;

    std::filesystem::path vault() const { return dir / "vault"; }
    std::filesystem::path settings_path() const { return dir / "settings.json"; }

    // The member initialisers have already run, so the switchable wrappers exist and only need
    // their `inner`. The pool must be opened before the member repository takes it, and `restart`
    // comes last because it uses the pool and hands the finished wrappers to the use cases.
    Profile() {
        std::filesystem::create_directories(vault());
        pool.emplace(td_infra::db::init_db_pool((dir / "tandrel.db").string(), td_infra::db::testing::fast_options()).value());
        identity->inner = std::make_shared<td_infra::network::identity_store::IdentityStore>(
            secrets, std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>());
        members->inner = std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(*pool);
        status->inner = std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(vault() / ".setup_status");
        restart();
    }

    // A new session and new adapters over the same stores, as after a restart of the daemon.
    void restart() {
        // The key slot file and the secret store are what carries key material from one session to
        // the next; this service is rebuilt over both.
        auto key_material = std::make_shared<td_infra::security::key_material::KeyMaterialService>(
            secrets, std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(
                         td_infra::fs::key_slot_store::FileKeySlotStore::path_for_vault(vault())));
        // Replaced before anything that takes it. The access adapter and the blob cipher below
        // must get this same session, as the tests read `session` to see whether the adapter
        // unlocked it.
        session = td_infra::security::session::EncryptionSession();
        access = std::make_shared<td_infra::security::space_access_adapter::SpaceAccessAdapter>(
            key_material, std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(),
            session, td_core::KdfParams{"Argon2id", {64, 1, 1}});
        // Built after `access` and before the facade, which takes both. The wrappers and the clock
        // are carried over, so a failure switch stays on across a restart until the test clears
        // it.
        use_case = std::make_shared<InitializeSpaceUseCase>(
            access, identity, std::make_shared<td_infra::system::device_id::FixedDeviceId>(td_core::DeviceId(device_id)),
            members, status, settings, clock);
        facade = std::make_shared<SpaceSetupFacade>(
            status, access, use_case,
            std::make_shared<SwitchSpaceUseCase>(td_application::usecases::setup::switch_space::SwitchSpacePorts{
                .setup_status = status,
                .migration_state = phase,
                .key_migration = std::make_shared<td_infra::security::key_migration_adapter::KeyMigrationAdapter>(secrets),
                .backups = std::make_shared<td_infra::db::repositories::SqliteMigrationRepository>(*pool),
                .inline_cipher = std::make_shared<td_infra::security::blob_cipher_adapter::BlobCipherAdapter>(session),
            }),
            nullptr);
    }

    // Passes the passphrase as its own confirmation, so the two always match. Tests of a mismatch
    // call the facade directly.
    auto initialize(std::string pass, std::optional<std::string> name = "Laptop") {
        return run(facade->initialize_space({pass, pass, std::move(name)}));
    }
    // Reads the file through a fresh repository, so the answer is what is on disk and not
    // something an adapter remembers. `value()` throws if the file can't be read.
    td_core::SetupStatus status_file() const {
        return td_infra::setup_status::FileSetupStatusRepository(vault() / ".setup_status").get_status_now().value();
    }

    // Fixed for the life of the profile, so a restart or a retry acts as the same device and meets
    // the same member row.
    std::string device_id = "0b5e0c6c-2d4e-4c57-9a53-6f0f3a1d2e11";
    std::shared_ptr<td_infra_test::MemorySecrets> secrets = std::make_shared<td_infra_test::MemorySecrets>();
    std::shared_ptr<FailingIdentity> identity = std::make_shared<FailingIdentity>();
    std::shared_ptr<FailingMembers> members = std::make_shared<FailingMembers>();
    std::shared_ptr<FailingStatus> status = std::make_shared<FailingStatus>();
    std::shared_ptr<td_infra::settings::repository::FileSettingsRepository> settings =
        std::make_shared<td_infra::settings::repository::FileSettingsRepository>(settings_path());
    std::shared_ptr<td_infra::migration_state::FileMigrationStateStore> phase =
        std::make_shared<td_infra::migration_state::FileMigrationStateStore>(vault() / ".migration_state");
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
    td_infra::security::session::EncryptionSession session;
    std::shared_ptr<td_core::SpaceAccessPort> access;
    std::shared_ptr<InitializeSpaceUseCase> use_case;
    std::shared_ptr<SpaceSetupFacade> facade;
};

// The framework makes a new fixture object for each test, so each one starts with an empty
// directory, database and secret store.
struct SpaceSetupFlow : ::testing::Test, Profile {};

TEST_F(SpaceSetupFlow, InitialisationWritesStatusOwnerMemberAndKeyMaterial) {
    auto stored = settings->load_now().value();
    // The stored name has a trailing blank and the given one a leading blank. Both trim to
    // "Laptop", yet the file must end up with the trimmed form, so comparing trimmed names alone
    // would not be enough to skip the save.
    stored.general.device_name = "Laptop ";
    ASSERT_TRUE(settings->save_now(stored).has_value());

    auto r = initialize("correct horse", " Laptop");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(status_file(), (td_core::SetupStatus{true, r->space_id.str()}));
    // The id has the text form of a random UUID: 36 characters, with the version digit `4` at
    // index 14, just after the second hyphen.
    EXPECT_EQ(r->space_id.str().size(), 36u);
    EXPECT_EQ(r->space_id.str()[14], '4');
    EXPECT_EQ(r->self_device_id.str(), device_id);
    EXPECT_TRUE(session.is_ready());
    EXPECT_TRUE(std::filesystem::exists(vault() / "keyslot.json"));
    // This entry is what later lets a session resume without the passphrase.
    EXPECT_TRUE(secrets->values.contains("kek:v1:profile:default"));
    EXPECT_EQ(settings->load_now()->general.device_name, "Laptop");

    auto rows = run(members->list()).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].device_id.str(), device_id);
    EXPECT_EQ(rows[0].device_name, "Laptop");
    EXPECT_EQ(rows[0].identity_fingerprint.as_str(), r->fingerprint);
    // The owner starts with both directions and all the content types switched on.
    td_core::ContentTypes all{true, true, true, true, true, true};
    EXPECT_EQ(rows[0].sync_preferences, (td_core::MemberSyncPreferences{true, true, all, all}));

    // The identity survives a restart, so the owner row keeps matching this device.
    restart();
    EXPECT_EQ(run(identity->get_current_fingerprint()).value()->as_str(), r->fingerprint);
}

TEST_F(SpaceSetupFlow, BlankNameKeepsTheStoredNameAndTheFileUntouched) {
    auto stored = settings->load_now().value();
    // A name of blanks counts as no name, so the stored one is used. It is trimmed to "Desk" for
    // the member row only; the settings file keeps its blanks, which the byte comparison proves.
    stored.general.device_name = "  Desk  ";
    ASSERT_TRUE(settings->save_now(stored).has_value());
    auto before = td_test::read_file(settings_path());

    ASSERT_TRUE(initialize("pw", "   ").has_value());
    EXPECT_EQ(td_test::read_file(settings_path()), before);
    EXPECT_EQ(run(members->list()).value().at(0).device_name, "Desk");
}

TEST_F(SpaceSetupFlow, ErrorPrecedence) {
    // Two faults at once: the passphrases differ and there is no name either. The mismatch must
    // win.
    auto mismatch = run(facade->initialize_space({"pw", "pW", std::nullopt}));
    EXPECT_EQ(mismatch.error().kind, K::PassphraseConfirmationMismatch);
    EXPECT_EQ(initialize("pw", std::nullopt).error().kind, K::DeviceNameRequired);
    // Both refusals come before any key material is made, so a refused call leaves nothing that a
    // later attempt would have to recover from.
    EXPECT_FALSE(std::filesystem::exists(vault() / "keyslot.json"));

    ASSERT_TRUE(initialize("pw").has_value());
    // The confirmation is wrong here too, but a finished setup is reported first.
    auto again = run(facade->initialize_space({"pw", "other", std::nullopt}));
    EXPECT_EQ(again.error().kind, K::SetupAlreadyCompleted);
    EXPECT_EQ(run(members->list()).value().size(), 1u);
}

TEST_F(SpaceSetupFlow, RetryWithTheSamePassphraseFinishesAnInterruptedInitialisation) {
    struct Case {
        const char* step;
        // Turns the failure of one step on or off in the given profile.
        std::function<void(Profile&, bool)> set;
    };
    const Case cases[] = {
        {"identity", [](Profile& p, bool on) { p.identity->fail = on; }},
        {"clock", [](Profile& p, bool on) { p.clock->broken = on; }},
        {"member", [](Profile& p, bool on) { p.members->fail = on; }},
        {"status", [](Profile& p, bool on) { p.status->fail = on; }},
    };
    for (const auto& c : cases) {
        // Each case needs its own profile, because a successful retry completes the setup for
        // good.
        Profile p;
        c.set(p, true);
        auto first = p.initialize("pw");
        ASSERT_FALSE(first.has_value()) << c.step;
        // The key slot is written before the step that fails. That is what makes the retry a
        // special case: it finds a space that exists but was never recorded as set up.
        EXPECT_TRUE(std::filesystem::exists(p.vault() / "keyslot.json")) << c.step;
        c.set(p, false);
        p.restart();

        // With the key slot present, a different passphrase must neither replace it nor finish the
        // setup. The status stays incomplete and the session locked, so the right passphrase still
        // works afterwards.
        EXPECT_EQ(p.initialize("not the passphrase").error().kind, K::SpaceAlreadyInitialized) << c.step;
        EXPECT_FALSE(p.status_file().has_completed) << c.step;
        EXPECT_FALSE(p.session.is_ready()) << c.step;

        auto retry = p.initialize("pw");
        ASSERT_TRUE(retry.has_value()) << c.step << ": " << retry.error().to_string();
        EXPECT_EQ(p.status_file(), (td_core::SetupStatus{true, retry->space_id.str()})) << c.step;
        EXPECT_TRUE(p.session.is_ready()) << c.step;
        // If the first attempt got as far as storing the owner, the retry must reuse that row
        // instead of adding a second one.
        EXPECT_EQ(run(p.members->list()).value().size(), 1u) << c.step;
    }
}

TEST_F(SpaceSetupFlow, ResumesTheSessionFromTheSecretStore) {
    // Before setup there is nothing to resume, which is a plain `false` and not an error.
    EXPECT_EQ(run(facade->try_resume_session()), false);
    ASSERT_TRUE(initialize("pw").has_value());
    restart();
    // Shows that the restart really dropped the unlocked session, so the success below must come
    // from the stored key and not from leftover memory.
    ASSERT_FALSE(session.is_ready());
    EXPECT_EQ(run(facade->try_resume_session()), true);
    EXPECT_TRUE(session.is_ready());
    EXPECT_FALSE(std::filesystem::exists(vault() / ".migration_state"));
}

TEST_F(SpaceSetupFlow, ARecordedSwitchIsFinishedAtStartOnlyWhenTheSessionResumes) {
    ASSERT_TRUE(initialize("pw").has_value());
    // Swapped, with its migration key already gone: deleting it again is no failure.
    ASSERT_TRUE(phase->set_current_now(td_core::MigrationPhase{td_core::MigrationPhase::Swapped{"mig-1-0a0b0c0d", "space-b"}})
                    .has_value());
    // Kept to prove that the failed resume leaves the recorded phase exactly as it was.
    auto before = td_test::read_file(vault() / ".migration_state");
    auto saved_secrets = secrets->values;

    // Without a resumable session the phase is not even looked at.
    secrets->values.clear();
    // The restart is needed as well as the emptied store, since the old session is still unlocked
    // in memory. The setup is recorded as complete but its key is gone, so this time the resume is
    // an error and not `false`.
    restart();
    EXPECT_FALSE(run(facade->try_resume_session()).has_value());
    EXPECT_EQ(td_test::read_file(vault() / ".migration_state"), before);

    secrets->values = saved_secrets;
    restart();
    // Must come before the resume so that its log lines are caught.
    TD_LOG_CAPTURE_OR_SKIP(cap);
    EXPECT_EQ(run(facade->try_resume_session()), true);
    // Finishing the switch clears the phase to `null` and moves the status to the target space of
    // the recorded phase, from the id made at initialisation to "space-b".
    EXPECT_EQ(td_test::read_file(vault() / ".migration_state"), "null");
    EXPECT_EQ(status_file(), (td_core::SetupStatus{true, "space-b"}));
    // The search text has to follow the wording of the logged message, or this check loses its
    // meaning.
    EXPECT_FALSE(cap->find("phase 4: discard_migration_key failed (will be retried; harmless idle)"));
}

}  // namespace

}  // namespace setup_space_setup_flow_test

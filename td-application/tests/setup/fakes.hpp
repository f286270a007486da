/*
 * Supplies scriptable ports that keep their state in public fields, so a test can preset it, run
 * the code under test and inspect what was left behind. Optional error fields make a call fail
 * before it changes stored state, and counters show whether a call was reached at all. The space
 * access fake models a key slot that outlives locking, which lets tests replay a restart. Calls
 * the tests do not depend on return a fixed answer. The state has no locking, so a fake belongs to
 * one test's thread.
 */
#pragma once
// In-memory stand-ins for the ports of the space set-up and the roster.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tdlib/async/clock.hpp"
#include "td_core/ports/device_id.hpp"
#include "td_core/ports/local_identity.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/ports/presence.hpp"
#include "td_core/security/key_migration_port.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/migration_state.hpp"
#include "td_core/settings/settings_port.hpp"
#include "td_core/settings/setup_status.hpp"
#include "td_test/run.hpp"

namespace td_app_test {

using td_test::run;

// value() throws when the text does not parse, so a bad fixture string stops the test at once.
inline td_core::IdentityFingerprint fingerprint(std::string_view text) {
    return td_core::IdentityFingerprint::parse(text).value();
}

// Spells out the coroutine result for ports whose methods are declared here without the Result
// alias.
template <class T, class E>
using Awaited = boost::asio::awaitable<std::expected<T, E>>;

// One key slot guarded by its passphrase.
struct FakeSpaceAccess final : td_core::SpaceAccessPort {
    // Empty means no slot exists yet. A test can fill it directly to start from a device that
    // already has key material.
    std::optional<std::string> slot_passphrase;
    bool unlocked = false;
    // Each error stays in force until the test resets it, so repeated calls keep failing.
    std::optional<td_core::SpaceAccessError> initialize_error, resume_error;
    int initialize_calls = 0, resume_calls = 0;

    Result<td_core::SpaceId> initialize(td_core::SpaceId id, std::string passphrase) override {
        ++initialize_calls;
        // Returns before the slot is written, so an injected failure leaves no key material
        // behind.
        if (initialize_error) co_return std::unexpected(*initialize_error);
        // A filled slot is refused even when the passphrase matches, and it is not overwritten. A
        // caller that wants to continue with an existing slot has to go through unlock.
        if (slot_passphrase) co_return std::unexpected(td_core::SpaceAccessError{td_core::SpaceAccessError::Kind::AlreadyInitialized, {}});
        slot_passphrase = passphrase;
        unlocked = true;
        co_return id;
    }
    Result<td_core::SpaceId> unlock(td_core::SpaceId id, std::string passphrase) override {
        using K = td_core::SpaceAccessError::Kind;
        if (!slot_passphrase) co_return std::unexpected(td_core::SpaceAccessError{K::NotInitialized, {}});
        // The refusal leaves the unlocked flag as it was: a locked space stays locked, and an open
        // one is not closed by a wrong attempt.
        if (*slot_passphrase != passphrase) co_return std::unexpected(td_core::SpaceAccessError{K::WrongPassphrase, {}});
        unlocked = true;
        co_return id;
    }
    boost::asio::awaitable<bool> is_unlocked(td_core::SpaceId) override { co_return unlocked; }
    Result<void> lock(td_core::SpaceId) override {
        // Clears the session flag but keeps the slot, so the same passphrase can unlock the space
        // again.
        unlocked = false;
        co_return std::expected<void, td_core::SpaceAccessError>{};
    }
    Result<void> factory_reset(td_core::SpaceId) override { co_return std::expected<void, td_core::SpaceAccessError>{}; }
    Result<std::optional<td_core::SpaceId>> try_resume_session(td_core::SpaceId id) override {
        ++resume_calls;
        if (resume_error) co_return std::unexpected(*resume_error);
        // A missing slot is a successful answer with no id, not an error; the caller has to tell
        // the two apart.
        if (!slot_passphrase) co_return std::optional<td_core::SpaceId>{};
        unlocked = true;
        co_return std::optional(id);
    }
    Result<bool> verify_keychain_access() override { co_return true; }
    Result<std::array<std::uint8_t, 32>> derive_subkey(std::vector<std::uint8_t>, std::vector<std::uint8_t>) override {
        co_return std::array<std::uint8_t, 32>{};
    }
    Result<std::optional<td_core::MasterKey>> current_master_key() override { co_return std::nullopt; }
    Result<td_core::SponsorJoinOffer> prepare_join_offer(td_core::SpaceId, std::string) override {
        co_return std::unexpected(td_core::SpaceAccessError::internal("unused"));
    }
    Result<td_core::MasterKey> derive_master_key_for_proof(td_core::SponsorJoinOffer, std::string) override {
        co_return std::unexpected(td_core::SpaceAccessError::internal("unused"));
    }
    // Reports the slot and not the session, so it stays true while the space is locked.
    Result<bool> holds_key_slot() override { co_return slot_passphrase.has_value(); }
};

// Models an identity that comes into being on the first ensure and stays the same afterwards. One
// error field serves both ensure and the plain read, so setting it fails either path.
struct FakeLocalIdentity final : td_core::ports::LocalIdentityPort {
    std::optional<td_core::IdentityFingerprint> stored;
    std::optional<td_core::LocalIdentityError> error;
    // Fails whether or not an identity is stored; a test obtains one through ensure or by setting
    // stored.
    Result<td_core::IdentityFingerprint> create() override { co_return std::unexpected(td_core::LocalIdentityError{td_core::LocalIdentityError::Kind::AlreadyExists, {}}); }
    Result<td_core::IdentityFingerprint> ensure() override {
        if (error) co_return std::unexpected(*error);
        // Created once and then reused, which gives the idempotence callers rely on. Upper and
        // lower case are mixed on purpose of comparison: a caller that folds case would produce a
        // different text.
        if (!stored) stored = fingerprint("ABCD1234efgh5678");
        co_return *stored;
    }
    Result<std::optional<td_core::IdentityFingerprint>> get_current_fingerprint() override {
        if (error) co_return std::unexpected(*error);
        // Does not create anything: before the first ensure the answer is empty, which is how a
        // device without an identity looks.
        co_return stored;
    }
};

struct FakeDeviceId final : td_core::ports::DeviceIdPort {
    td_core::DeviceId device_id() const override { return td_core::DeviceId("device-1"); }
};

struct FakeClock final : tdlib::async::ClockPort {
    // Time stands still until a test assigns a new value, so timestamps can be compared exactly.
    std::int64_t ms = 1'700'000'000'000;
    std::int64_t now_ms() const override { return ms; }
};

// Keeps insertion order; an upsert replaces in place.
struct FakeMembers final : td_core::ports::MemberRepositoryPort {
    std::vector<td_core::SpaceMember> rows;
    // Consulted by list and upsert; get and remove do not look at it.
    std::optional<td_core::MembershipError> error;
    Awaited<std::optional<td_core::SpaceMember>, td_core::MembershipError> get(const td_core::DeviceId& id) override {
        for (auto& r : rows)
            if (r.device_id == id) co_return r;
        co_return std::nullopt;
    }
    Awaited<std::vector<td_core::SpaceMember>, td_core::MembershipError> list() override {
        if (error) co_return std::unexpected(*error);
        co_return rows;
    }
    // The member is taken by reference and the coroutine body starts when it is awaited, so the
    // argument must stay alive until the call completes.
    Awaited<void, td_core::MembershipError> upsert(const td_core::SpaceMember& m) override {
        if (error) co_return std::unexpected(*error);
        for (auto& r : rows)
            if (r.device_id == m.device_id) {
                // Overwriting the row keeps its index. With rows a, b, an upsert of a yields the
                // new a, then b, and the row count stays at two.
                r = m;
                co_return std::expected<void, td_core::MembershipError>{};
            }
        rows.push_back(m);
        co_return std::expected<void, td_core::MembershipError>{};
    }
    Awaited<bool, td_core::MembershipError> remove(const td_core::DeviceId&) override { co_return false; }
};

struct FakeSetupStatus final : td_core::SetupStatusPort {
    td_core::SetupStatus status;
    // Separate fields for reading and writing, so a test can let the status check pass and still
    // fail the final save.
    std::optional<std::string> get_error, set_error;
    int get_calls = 0;
    Awaited<td_core::SetupStatus, tdlib::error::Error> get_status() override {
        ++get_calls;
        if (get_error) co_return std::unexpected(tdlib::error::Error::msg(*get_error));
        co_return status;
    }
    Awaited<void, tdlib::error::Error> set_status(const td_core::SetupStatus& s) override {
        // Checked before the assignment, so a failed write leaves the earlier status readable.
        if (set_error) co_return std::unexpected(tdlib::error::Error::msg(*set_error));
        status = s;
        co_return std::expected<void, tdlib::error::Error>{};
    }
};

struct FakeSettings final : td_core::SettingsPort {
    td_core::Settings settings;
    // Loads show whether the settings were consulted at all; saves show whether an unchanged name
    // was written needlessly.
    int loads = 0, saves = 0;
    Awaited<td_core::Settings, tdlib::error::Error> load() override {
        ++loads;
        co_return settings;
    }
    Awaited<void, tdlib::error::Error> save(const td_core::Settings& s) override {
        ++saves;
        settings = s;
        co_return std::expected<void, tdlib::error::Error>{};
    }
};

struct FakeMigrationState final : td_core::MigrationStatePort {
    std::optional<td_core::MigrationPhase> phase;
    int writes = 0;
    int failing_reads = 0;  // the next reads that fail
    Awaited<std::optional<td_core::MigrationPhase>, td_core::MigrationStateError> get_current() override {
        // The first test stops the counter at zero and the second uses it up. With 2, two reads
        // fail and leave 1 and then 0, and the third read returns the phase.
        if (failing_reads > 0 && failing_reads-- > 0)
            co_return std::unexpected(td_core::MigrationStateError{td_core::MigrationStateError::Kind::Storage, "I/O failure"});
        co_return phase;
    }
    Awaited<void, td_core::MigrationStateError> set_current(std::optional<td_core::MigrationPhase> p) override {
        ++writes;
        // An empty value clears the phase, and it counts as a write like any other.
        phase = std::move(p);
        co_return std::expected<void, td_core::MigrationStateError>{};
    }
};

// Holds no migration key: a run that asks for one fails; counts the start-up drops of the keys
// that stopped runs left.
struct FakeKeyMigration final : td_core::KeyMigrationPort {
    int discard_all_calls = 0;
    // std::unexpected converts to an expected of any value type with this error, so one helper
    // serves methods with different results.
    static std::unexpected<td_core::KeyMigrationError> none() {
        return std::unexpected(td_core::KeyMigrationError{td_core::KeyMigrationError::Kind::Internal, "no migration key"});
    }
    Result<std::string> prepare_migration_key() override { co_return none(); }
    Result<std::vector<std::uint8_t>> encrypt_with_migration_key(std::string_view, std::span<const std::uint8_t>,
                                                                 std::span<const std::uint8_t>) override {
        co_return none();
    }
    Result<std::vector<std::uint8_t>> decrypt_with_migration_key(std::string_view, std::span<const std::uint8_t>,
                                                                 std::span<const std::uint8_t>) override {
        co_return none();
    }
    Result<void> discard_migration_key(std::string_view) override { co_return std::expected<void, td_core::KeyMigrationError>{}; }
    Result<std::size_t> discard_all_migration_keys() override {
        ++discard_all_calls;
        // Reports zero dropped keys, since none are held; the counter is what shows that the call
        // happened.
        co_return std::size_t{0};
    }
};

struct FakePresence final : td_core::ports::PresencePort {
    std::map<std::string, td_core::ports::PresenceState> states;
    // Records ids in call order, so a test can check both how many questions were asked and their
    // sequence.
    std::vector<std::string> asked;
    Awaited<td_core::ports::PresenceState, td_core::PresenceError> ensure_reachable(const td_core::DeviceId&) override {
        co_return td_core::ports::PresenceState::Unknown;
    }
    Awaited<td_core::ports::PresenceState, td_core::PresenceError> verify_reachable(const td_core::DeviceId&) override {
        co_return td_core::ports::PresenceState::Unknown;
    }
    boost::asio::awaitable<td_core::ports::PresenceState> current_state(const td_core::DeviceId& d) override {
        asked.push_back(d.str());
        // find is used instead of the index operator, which would insert an entry for an unlisted
        // device. Unlisted devices read as Unknown.
        auto it = states.find(d.str());
        co_return it == states.end() ? td_core::ports::PresenceState::Unknown : it->second;
    }
    // Keeps the sending half alone; receivers come from subscribe. Its buffer is created with a
    // capacity of 64.
    tdlib::async::broadcast::Sender<td_core::ports::PresenceChange> changes =
        tdlib::async::broadcast::channel<td_core::ports::PresenceChange>(64).first;
    td_core::ports::PresenceReceiver subscribe() override { return changes.subscribe(); }
};

}  // namespace td_app_test

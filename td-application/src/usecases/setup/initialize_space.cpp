/*
 * Creates a new space on this device and records the device as its first member. The checks come
 * first: setup must not be completed, the two passphrases must match and a device name must be
 * found, with a newly given name saved under the settings lock. Then the key material is set up,
 * the local identity resolved, the member stored and the completed status written, in that order.
 * Because the status comes last, a run that fails earlier can be repeated, and the repeat unlocks
 * the key material already there with the same passphrase.
 */
#include "td_application/usecases/setup/initialize_space.hpp"

#include <utility>

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/time/time.hpp"

namespace td_application::usecases::setup::initialize_space {
namespace {

constexpr const char* kTarget = "td_application::usecases::setup::initialize_space";

using K = InitializeSpaceError::Kind;
using SK = td_core::SpaceAccessError::Kind;

std::unexpected<InitializeSpaceError> fail(K kind, std::string detail = {}) {
    return std::unexpected(InitializeSpaceError{kind, std::move(detail)});
}

// Each result has Kind::Internal; only the text differs. The kinds that create_space answers in
// its own way (AlreadyInitialized from initialize, WrongPassphrase and NotInitialized from unlock)
// are sorted out before this is called.
InitializeSpaceError from_space_access(const td_core::SpaceAccessError& e) {
    if (e.kind == SK::Internal) return {K::Internal, e.to_string()};
    return {K::Internal, "unexpected space access error during initialize: " + e.to_string()};
}

td_core::MemberSyncPreferences all_enabled() {
    td_core::ContentTypes all{true, true, true, true, true, true};
    return {true, true, all, all};
}

}  // namespace

InitializeSpaceUseCase::InitializeSpaceUseCase(std::shared_ptr<td_core::SpaceAccessPort> space_access,
                                               std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity,
                                               std::shared_ptr<td_core::ports::DeviceIdPort> device_id,
                                               std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                                               std::shared_ptr<td_core::SetupStatusPort> setup_status,
                                               std::shared_ptr<td_core::SettingsPort> settings,
                                               std::shared_ptr<const tdlib::async::ClockPort> clock,
                                               std::shared_ptr<tdlib::async::Mutex> settings_write_lock)
    : space_access_(std::move(space_access)),
      local_identity_(std::move(local_identity)),
      device_id_(std::move(device_id)),
      members_(std::move(members)),
      setup_status_(std::move(setup_status)),
      settings_(std::move(settings)),
      clock_(std::move(clock)),
      settings_write_lock_(std::move(settings_write_lock)) {}

boost::asio::awaitable<std::expected<InitializeSpaceResult, InitializeSpaceError>> InitializeSpaceUseCase::execute(
    InitializeSpaceCommand command) {
    auto span = TD_INFO_SPAN(kTarget, "execute", {"device_name_override", command.device_name.has_value()});
    auto in_span = span.enter();

    auto status = co_await setup_status_->get_status();
    if (!status) co_return fail(K::Storage, status.error().to_string());
    // Refused before any lock is taken or anything is written, so a finished setup stays as it is.
    if (status->has_completed) co_return fail(K::SetupAlreadyCompleted);

    if (command.passphrase != command.passphrase_confirm) co_return fail(K::PassphraseConfirmationMismatch);

    // Held until the name is saved, so a settings update running meanwhile is not undone.
    auto settings_guard = co_await settings_write_lock_->lock();
    auto settings = co_await settings_->load();
    if (!settings) co_return fail(K::Storage, settings.error().to_string());

    std::optional<std::string> override_name;
    if (command.device_name) {
        auto trimmed = tdlib::text::trim(*command.device_name);
        // A name of blanks only counts as none given, so "  " falls back to the stored name.
        if (!trimmed.empty()) override_name = std::string(trimmed);
    }
    auto& stored_name = settings->general.device_name;
    std::optional<std::string> candidate = override_name ? override_name : stored_name;
    // The stored name can be missing or blank as well; both end as an empty string, which is
    // refused below.
    std::string chosen = candidate ? std::string(tdlib::text::trim(*candidate)) : std::string();
    if (chosen.empty()) co_return fail(K::DeviceNameRequired);
    // Compared with the stored text as it is, so a stored name with blanks around it is replaced
    // by its trimmed form when the user names the device explicitly.
    if (override_name && stored_name != override_name) {
        stored_name = *override_name;
        // Reached only when an explicit name differs from the stored one; falling back to the
        // stored name writes nothing, even if that name has blanks around it.
        if (auto saved = co_await settings_->save(*settings); !saved) {
            co_return fail(K::Storage, saved.error().to_string());
        }
    }
    // The name is settled, and creating the space touches no settings, so other writers need not
    // wait for it.
    settings_guard.unlock();

    // create_space takes the command by reference; that holds because this coroutine's frame,
    // which owns it, stays until the awaited call ends.
    co_return co_await create_space(command, std::move(chosen));
}

boost::asio::awaitable<std::expected<InitializeSpaceResult, InitializeSpaceError>> InitializeSpaceUseCase::create_space(
    const InitializeSpaceCommand& command, std::string device_name) {
    // Each call draws a new id, a retry included. When existing key material is taken over below,
    // this new id is still the one written to the status and returned.
    td_core::SpaceId space_id(td_core::new_random_id());

    // What a join that failed staged is no key of this space; left behind, the completed setup
    // written below is no confirmation of a join, so the next start drops it.
    if (auto dropped = co_await space_access_->discard_joined_key(); !dropped)
        TD_WARN(kTarget, "dropping the key material a failed join staged failed", {"error", dropped.error().to_string()});
    auto initialized = co_await space_access_->initialize(space_id, command.passphrase);
    if (!initialized) {
        if (initialized.error().kind != SK::AlreadyInitialized) co_return std::unexpected(from_space_access(initialized.error()));
        // Key material without a completed setup is what an earlier call that failed after this
        // step leaves behind. The same passphrase proves it is the user's own unfinished space,
        // so take it over instead of refusing every retry.
        auto unlocked = co_await space_access_->unlock(space_id, command.passphrase);
        if (!unlocked) {
            // With either answer this passphrase does not open what is there, so the caller is
            // told that a space exists. Other unlock failures are passed on as internal errors.
            if (unlocked.error().kind == SK::WrongPassphrase || unlocked.error().kind == SK::NotInitialized) {
                co_return fail(K::SpaceAlreadyInitialized);
            }
            co_return std::unexpected(from_space_access(unlocked.error()));
        }
        TD_INFO(kTarget, "resuming unfinished space initialisation", {"space_id", space_id.str()});
    }
    TD_DEBUG(kTarget, "space initialised", {"space_id", space_id.str()});

    auto fingerprint = co_await local_identity_->ensure();
    if (!fingerprint) {
        if (fingerprint.error().kind == td_core::LocalIdentityError::Kind::AlreadyExists) {
            co_return fail(K::Storage,
                           "local identity adapter raised AlreadyExists from ensure(); violates LocalIdentityPort "
                           "idempotency contract");
        }
        co_return fail(K::Storage, fingerprint.error().detail);
    }
    TD_DEBUG(kTarget, "local identity resolved", {"fingerprint", fingerprint->as_str()});

    auto device_id = device_id_->device_id();
    auto now_ms = clock_->now_ms();
    auto joined_at = tdlib::time::UtcDateTime::from_unix_millis(now_ms);
    // Checked before the member is built, so an out-of-range clock value ends the run with no
    // member row written.
    if (!joined_at) {
        TD_WARN(kTarget, "clock returned a timestamp outside the range of the date-time type", {"ms", now_ms});
        co_return fail(K::Internal, "clock returned invalid timestamp");
    }

    td_core::SpaceMember owner{device_id, device_name, *fingerprint, *joined_at, all_enabled()};
    // A retry can come through here again after the status write below failed, which is why this
    // is an upsert and not a plain insert.
    if (auto r = co_await members_->upsert(owner); !r) co_return fail(K::Storage, r.error().to_string());
    TD_DEBUG(kTarget, "owner SpaceMember persisted", {"device_id", device_id.str()});

    // Named: no temporaries in a co_await (HACKING.md).
    const td_core::SetupStatus completed{true, space_id.str()};
    // This write makes the next execute answer SetupAlreadyCompleted. If it fails, the key
    // material and the member stay, and a retry goes through the unlock path above.
    if (auto r = co_await setup_status_->set_status(completed); !r) {
        co_return fail(K::Storage, r.error().to_string());
    }
    TD_INFO(kTarget, "space initialisation completed", {"space_id", space_id.str()}, {"device_id", device_id.str()});
    // The ids are moved only here, after the last log line that reads them.
    co_return InitializeSpaceResult{std::move(space_id), std::move(device_id), fingerprint->as_str()};
}

}  // namespace td_application::usecases::setup::initialize_space

/*
 * Reports and changes the lock state of the encryption session. The setup status tells whether
 * encryption was initialized, and space access does the unlocking, locking and keychain check,
 * with the same fixed space id wherever one is needed. A space switch that is still held changes
 * the rules: lock is refused, and unlock leaves a session that is already open alone.
 */
#include "td_application/facade/encryption/facade.hpp"

#include "tdlib/log/span.hpp"

namespace td_application::facade::encryption {
namespace {
constexpr const char* kTarget = "td_application::facade::encryption";

// Space access keys the session by profile; every caller passes this one id.
td_core::SpaceId fixed_space() { return td_core::SpaceId(std::string("space")); }
}  // namespace

std::string EncryptionFacadeError::to_string() const {
    switch (kind) {
        case Kind::SetupStatus: return "failed to load setup status: " + detail;
        case Kind::SpaceAccess: return "space access failed: " + detail;
        case Kind::AlreadyInitialized: return "encryption is already initialized";
        case Kind::SwitchHeld:
            return "the session stays unlocked until the confirmed space switch is finished (" + detail + ")";
    }
    return {};
}

EncryptionFacade::EncryptionFacade(std::shared_ptr<td_core::SetupStatusPort> setup_status,
                                   std::shared_ptr<td_core::SpaceAccessPort> space_access,
                                   std::shared_ptr<usecases::setup::switch_space::SwitchSpaceUseCase> switch_space)
    : setup_status_(std::move(setup_status)), space_access_(std::move(space_access)), switch_space_(std::move(switch_space)) {}

boost::asio::awaitable<std::expected<EncryptionState, EncryptionFacadeError>> EncryptionFacade::state() {
    auto span = TD_INFO_SPAN(kTarget, "state");
    auto in_span = span.enter();
    using Kind = EncryptionFacadeError::Kind;
    // The call is stored in a named local and awaited in the next statement, which keeps
    // temporaries out of the co_await expression. The other methods follow the same pattern.
    auto read = setup_status_->get_status();
    auto status = co_await std::move(read);
    if (!status) co_return std::unexpected(EncryptionFacadeError{Kind::SetupStatus, status.error().to_string()});
    EncryptionState out{status->has_completed, false};
    // The session is asked about only after setup has completed; before that session_ready stays
    // false.
    if (out.initialized) {
        auto asked = space_access_->is_unlocked(fixed_space());
        out.session_ready = co_await std::move(asked);
    }
    co_return out;
}

boost::asio::awaitable<std::expected<bool, EncryptionFacadeError>> EncryptionFacade::unlock() {
    auto span = TD_INFO_SPAN(kTarget, "unlock");
    auto in_span = span.enter();
    // Resumed again, the session could take the joined key before the data is sealed under it.
    if (switch_space_ && switch_space_->held()) {
        auto asked = space_access_->is_unlocked(fixed_space());
        if (co_await std::move(asked)) co_return true;
    }
    auto resume = space_access_->try_resume_session(fixed_space());
    auto resumed = co_await std::move(resume);
    if (!resumed) {
        co_return std::unexpected(
            EncryptionFacadeError{EncryptionFacadeError::Kind::SpaceAccess, resumed.error().to_string()});
    }
    // False is not a failure: the resume ran without an error but there was no session to bring
    // back.
    co_return resumed->has_value();
}

boost::asio::awaitable<std::expected<void, EncryptionFacadeError>> EncryptionFacade::lock() {
    auto span = TD_INFO_SPAN(kTarget, "lock");
    auto in_span = span.enter();
    // The check comes before the lock call, so a refused lock leaves the session open. The text
    // returned by held() ends up in the error message.
    if (auto held = switch_space_ ? switch_space_->held() : std::nullopt)
        co_return std::unexpected(EncryptionFacadeError{EncryptionFacadeError::Kind::SwitchHeld, std::move(*held)});
    auto clear = space_access_->lock(fixed_space());
    auto cleared = co_await std::move(clear);
    if (!cleared) {
        co_return std::unexpected(
            EncryptionFacadeError{EncryptionFacadeError::Kind::SpaceAccess, cleared.error().to_string()});
    }
    co_return std::expected<void, EncryptionFacadeError>{};
}

boost::asio::awaitable<std::expected<bool, EncryptionFacadeError>> EncryptionFacade::verify_keychain_access() {
    auto span = TD_INFO_SPAN(kTarget, "verify_keychain_access");
    auto in_span = span.enter();
    auto check = space_access_->verify_keychain_access();
    auto granted = co_await std::move(check);
    if (!granted) {
        co_return std::unexpected(
            EncryptionFacadeError{EncryptionFacadeError::Kind::SpaceAccess, granted.error().to_string()});
    }
    // A refusal by the keychain is the value false, while an error means that the check itself
    // failed.
    co_return *granted;
}

}  // namespace td_application::facade::encryption

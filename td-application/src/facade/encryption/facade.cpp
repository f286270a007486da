#include "td_application/facade/encryption/facade.hpp"

namespace td_application::facade::encryption {
namespace {
// Space access keys the session by profile; every caller passes this one id.
td_core::SpaceId fixed_space() { return td_core::SpaceId(std::string("space")); }
}  // namespace

std::string EncryptionFacadeError::to_string() const {
    switch (kind) {
        case Kind::SetupStatus: return "failed to load setup status: " + detail;
        case Kind::SpaceAccess: return "space access failed: " + detail;
        case Kind::AlreadyInitialized: return "encryption is already initialized";
    }
    return {};
}

EncryptionFacade::EncryptionFacade(std::shared_ptr<td_core::SetupStatusPort> setup_status,
                                   std::shared_ptr<td_core::SpaceAccessPort> space_access)
    : setup_status_(std::move(setup_status)), space_access_(std::move(space_access)) {}

boost::asio::awaitable<std::expected<EncryptionState, EncryptionFacadeError>> EncryptionFacade::state() {
    using Kind = EncryptionFacadeError::Kind;
    auto status = co_await setup_status_->get_status();
    if (!status) co_return std::unexpected(EncryptionFacadeError{Kind::SetupStatus, status.error().to_string()});
    EncryptionState out{status->has_completed, false};
    if (out.initialized) out.session_ready = co_await space_access_->is_unlocked(fixed_space());
    co_return out;
}

boost::asio::awaitable<std::expected<bool, EncryptionFacadeError>> EncryptionFacade::unlock() {
    auto resumed = co_await space_access_->try_resume_session(fixed_space());
    if (!resumed) {
        co_return std::unexpected(
            EncryptionFacadeError{EncryptionFacadeError::Kind::SpaceAccess, resumed.error().to_string()});
    }
    co_return resumed->has_value();
}

}  // namespace td_application::facade::encryption

#include "td_application/usecases/setup/switch_space.hpp"

#include <string>
#include <utility>

#include "tdlib/log/log.hpp"

namespace td_application::usecases::setup::switch_space {
namespace {

constexpr const char* kTarget = "td_application::usecases::setup::switch_space";

SwitchSpaceError from_state_error(const td_core::MigrationStateError& e) {
    auto kind = e.kind == td_core::MigrationStateError::Kind::Storage ? SwitchSpaceError::Kind::Storage
                                                                      : SwitchSpaceError::Kind::Internal;
    return {kind, e.detail};
}

}  // namespace

SwitchSpaceUseCase::SwitchSpaceUseCase(std::shared_ptr<td_core::MigrationStatePort> migration_state)
    : migration_state_(std::move(migration_state)) {}

boost::asio::awaitable<std::expected<void, SwitchSpaceError>> SwitchSpaceUseCase::resume_pending() {
    auto phase = co_await migration_state_->get_current();
    if (!phase) co_return std::unexpected(from_state_error(phase.error()));
    if (!*phase) co_return std::expected<void, SwitchSpaceError>{};
    TD_WARN(kTarget, "recorded switch-space phase cannot be resumed by this build; left as it is",
            {"phase", std::string((*phase)->kind_text())}, {"run_id", (*phase)->run_id()});
    co_return std::unexpected(SwitchSpaceError{
        SwitchSpaceError::Kind::Internal,
        "resuming a switch recorded at phase " + std::string((*phase)->kind_text()) + " is not supported"});
}

}  // namespace td_application::usecases::setup::switch_space

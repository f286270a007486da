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

std::string space_scope_name() { return "space"; }

SwitchSpaceError map_key_migration_error(td_core::KeyMigrationError error) {
    using K = td_core::KeyMigrationError::Kind;
    switch (error.kind) {
        case K::InvalidCiphertext: return {SwitchSpaceError::Kind::BackupDecryptionFailed, {}};
        case K::Internal: return {SwitchSpaceError::Kind::Internal, std::move(error.data)};
        case K::AlreadyExists:
        case K::NotFound: break;
    }
    return {SwitchSpaceError::Kind::Internal, error.to_string()};
}

SwitchSpaceError map_blob_cipher_error(td_core::BlobCipherError error) {
    using K = td_core::BlobCipherError::Kind;
    switch (error.kind) {
        case K::NotUnlocked: return {SwitchSpaceError::Kind::SessionLocked, {}};
        case K::InvalidCiphertext: return {SwitchSpaceError::Kind::BackupDecryptionFailed, {}};
        case K::Internal: break;
    }
    return {SwitchSpaceError::Kind::Internal, std::move(error.message)};
}

SwitchSpaceUseCase::SwitchSpaceUseCase(std::shared_ptr<td_core::MigrationStatePort> migration_state)
    : migration_state_(std::move(migration_state)) {}

boost::asio::awaitable<std::expected<SwitchSpaceResult, SwitchSpaceError>> SwitchSpaceUseCase::execute(SwitchSpaceCommand) {
    co_return std::unexpected(SwitchSpaceError{SwitchSpaceError::Kind::Internal, "switching spaces is not available yet"});
}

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

/*
 * Builds a fresh use case for each call from the facade's cursor, with the setup status added for
 * detection. Each use case stays in the coroutine's frame until its operation has been awaited, so
 * it outlives the work.
 */
#include "td_application/facade/upgrade/facade.hpp"

namespace td_application::facade::upgrade {

boost::asio::awaitable<std::expected<UpgradeStatus, UpgradeFacadeError>> UpgradeFacade::detect(std::string build_version) {
    usecases::upgrade::detect::DetectUpgradeUseCase uc(cursor_, setup_status_);
    auto op = uc.execute(std::move(build_version));
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, AcknowledgeUpgradeError>> UpgradeFacade::acknowledge(std::string build_version) {
    usecases::upgrade::acknowledge::AcknowledgeUpgradeUseCase uc(cursor_);
    auto op = uc.execute(std::move(build_version));
    co_return co_await std::move(op);
}

}  // namespace td_application::facade::upgrade

/*
 * Keeps the lifecycle state in memory alone, under one mutex shared by setter and getter, so the
 * setter has no storage error to report.
 */
#include "td_desktop/daemon/lifecycle_state.hpp"

namespace td_desktop::daemon {

boost::asio::awaitable<std::expected<void, td_core::LifecycleStateError>> InMemoryLifecycleState::set_state(
    td_core::LifecycleState state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    co_return std::expected<void, td_core::LifecycleStateError>{};
}

boost::asio::awaitable<td_core::LifecycleState> InMemoryLifecycleState::get_state() {
    std::lock_guard lock(mutex_);
    co_return state_;
}

}  // namespace td_desktop::daemon

#pragma once
#include <mutex>

#include "td_core/lifecycle.hpp"

namespace td_desktop::daemon {

// The lifecycle state kept in memory for the life of the process; starts `Idle`.
class InMemoryLifecycleState final : public td_core::LifecycleStatePort {
public:
    boost::asio::awaitable<std::expected<void, td_core::LifecycleStateError>> set_state(td_core::LifecycleState state) override;
    boost::asio::awaitable<td_core::LifecycleState> get_state() override;

private:
    // Held only for the copy, never across a suspension.
    std::mutex mutex_;
    td_core::LifecycleState state_ = td_core::LifecycleState::Idle;
};

}  // namespace td_desktop::daemon

/*
 * Reads the lifecycle state and moves it back to Ready on request. The state lives behind the
 * state_ port and nothing is cached here, so each call asks the port again.
 */
#include "td_application/facade/lifecycle/facade.hpp"

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::facade::lifecycle {
namespace {
constexpr const char* kTarget = "td_application::facade::lifecycle";
}  // namespace

std::string LifecycleFacadeError::to_string() const { return "failed to update lifecycle state: " + message; }

boost::asio::awaitable<td_core::LifecycleState> LifecycleFacade::status() {
    auto span = TD_INFO_SPAN(kTarget, "status");
    auto in_span = span.enter();
    auto read = state_->get_state();
    co_return co_await std::move(read);
}

// Goes through Pending before Ready, as two separate stores, and returns at once when the state is
// Ready already. If the first store fails, Ready is not attempted. If only the second fails,
// Pending was the last value stored, so a later call does not take the early return and runs both
// steps again.
boost::asio::awaitable<std::expected<void, LifecycleFacadeError>> LifecycleFacade::retry_to_ready() {
    auto span = TD_INFO_SPAN(kTarget, "retry_to_ready");
    auto in_span = span.enter();
    auto read = state_->get_state();
    if (co_await std::move(read) == td_core::LifecycleState::Ready) {
        TD_INFO(kTarget, "lifecycle facade: already ready; skip retry");
        co_return std::expected<void, LifecycleFacadeError>{};
    }
    auto store_pending = state_->set_state(td_core::LifecycleState::Pending);
    auto pending = co_await std::move(store_pending);
    if (!pending) {
        TD_WARN(kTarget, "lifecycle facade: failed to set pending", {"error", pending.error().to_string()});
        co_return std::unexpected(LifecycleFacadeError{pending.error().to_string()});
    }
    auto store_ready = state_->set_state(td_core::LifecycleState::Ready);
    auto ready = co_await std::move(store_ready);
    if (!ready) {
        TD_WARN(kTarget, "lifecycle facade: failed to set ready", {"error", ready.error().to_string()});
        co_return std::unexpected(LifecycleFacadeError{ready.error().to_string()});
    }
    TD_INFO(kTarget, "lifecycle facade: retry completed");
    co_return std::expected<void, LifecycleFacadeError>{};
}

}  // namespace td_application::facade::lifecycle

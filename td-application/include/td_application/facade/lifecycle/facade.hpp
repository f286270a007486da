#pragma once
// The daemon's start-up handshake state as the local API sees it: read it, or bring it to Ready.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/lifecycle.hpp"

namespace td_application::facade::lifecycle {

struct LifecycleFacadeError {
    enum class Kind { UpdateState };
    std::string message;  // the port error's display text
    Kind kind = Kind::UpdateState;
    // "failed to update lifecycle state: <message>"
    std::string to_string() const;
};

class LifecycleFacade {
public:
    explicit LifecycleFacade(std::shared_ptr<td_core::LifecycleStatePort> state) : state_(std::move(state)) {}

    boost::asio::awaitable<td_core::LifecycleState> status();
    // Stores Pending then Ready, unless the state is Ready already. The read and the two writes
    // are separate port calls: concurrent retries may interleave and each ends with Ready stored.
    boost::asio::awaitable<std::expected<void, LifecycleFacadeError>> retry_to_ready();

private:
    std::shared_ptr<td_core::LifecycleStatePort> state_;
};

}  // namespace td_application::facade::lifecycle

#pragma once
// Where the daemon stands in its start-up handshake with the graphical shell.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace td_core {

enum class LifecycleState : std::uint8_t { Idle = 0, Pending = 1, Ready = 2, NetworkFailed = 3 };

// The name local clients see: "Idle", "Pending", "Ready", "NetworkFailed".
inline const char* to_string(LifecycleState s) {
    switch (s) {
        case LifecycleState::Idle: return "Idle";
        case LifecycleState::Pending: return "Pending";
        case LifecycleState::Ready: return "Ready";
        case LifecycleState::NetworkFailed: return "NetworkFailed";
    }
    return "Idle";
}

struct LifecycleStateError {
    std::string message;
    std::string to_string() const { return message; }
};

class LifecycleStatePort {
public:
    virtual ~LifecycleStatePort() = default;
    virtual boost::asio::awaitable<std::expected<void, LifecycleStateError>> set_state(LifecycleState state) = 0;
    virtual boost::asio::awaitable<LifecycleState> get_state() = 0;
};

}  // namespace td_core

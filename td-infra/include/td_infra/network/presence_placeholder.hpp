/*
 * Answers each presence query with Unknown at once, without dialling or keeping any state, so the
 * calls need no order.
 */
#pragma once
// Stand-in for the presence tracker until the peer transport exists: it knows no device.

#include "td_core/ports/presence.hpp"

namespace td_infra::network::presence_placeholder {

class UnknownPresence final : public td_core::ports::PresencePort {
public:
    boost::asio::awaitable<std::expected<td_core::ports::PresenceState, td_core::PresenceError>> ensure_reachable(
        const td_core::DeviceId&) override {
        // Unknown travels as a value, not as a PresenceError, so callers see a successful call
        // with an undecided state.
        co_return td_core::ports::PresenceState::Unknown;
    }
    boost::asio::awaitable<std::expected<td_core::ports::PresenceState, td_core::PresenceError>> verify_reachable(
        const td_core::DeviceId&) override {
        co_return td_core::ports::PresenceState::Unknown;
    }
    // Earlier reachability calls never change this answer, since they record nothing.
    boost::asio::awaitable<td_core::ports::PresenceState> current_state(const td_core::DeviceId&) override {
        co_return td_core::ports::PresenceState::Unknown;
    }
};

}  // namespace td_infra::network::presence_placeholder

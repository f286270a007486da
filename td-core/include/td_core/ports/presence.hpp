#pragma once
// Whether paired devices are reachable right now.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "td_core/errors.hpp"
#include "td_core/ids.hpp"
#include "tdlib/async/broadcast.hpp"
#include "tdlib/time/time.hpp"

namespace td_core::ports {

enum class PresenceState { Online, Offline, Unknown };

// "online", "offline", "unknown".
constexpr const char* presence_state_name(PresenceState state) {
    switch (state) {
        case PresenceState::Online: return "online";
        case PresenceState::Offline: return "offline";
        case PresenceState::Unknown: break;
    }
    return "unknown";
}

// One recorded presence of a peer, sent to every subscriber (repeats of the same state included).
struct PresenceChange {
    DeviceId device;
    PresenceState state = PresenceState::Unknown;
    tdlib::time::UtcDateTime at;  // when the change was recorded
    friend bool operator==(const PresenceChange&, const PresenceChange&) = default;
};

using PresenceReceiver = tdlib::async::broadcast::Receiver<PresenceChange>;

// The outcome of probing every paired peer.
struct ReachabilityReport {
    std::uint64_t total = 0;
    std::uint64_t online = 0;
    std::uint64_t offline = 0;  // probes that answered Offline or Unknown
    std::vector<std::pair<DeviceId, std::string>> errors;  // device and the probe error's text
    friend bool operator==(const ReachabilityReport&, const ReachabilityReport&) = default;
};

class PresencePort {
public:
    virtual ~PresencePort() = default;
    // Dials the device when no connection is tracked.
    virtual boost::asio::awaitable<std::expected<PresenceState, PresenceError>> ensure_reachable(
        const DeviceId& device) = 0;
    // Dials the device and checks it answers as the peer it should be.
    virtual boost::asio::awaitable<std::expected<PresenceState, PresenceError>> verify_reachable(
        const DeviceId& device) = 0;
    // What was last recorded for the device; Unknown when nothing is known.
    virtual boost::asio::awaitable<PresenceState> current_state(const DeviceId& device) = 0;
    // A new receiver of every change recorded from now on; one that falls too far behind is told
    // how many it lost.
    virtual PresenceReceiver subscribe() = 0;
};

}  // namespace td_core::ports

#pragma once
// Presence of paired peers: one long-lived connection per peer on the presence protocol, held
// while it stays open (the peer counts as Online) and watched by a task that records Offline when
// it closes. Nothing travels on the connection; its life is the signal. Every recorded state is
// broadcast to subscribers.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/peers.hpp"
#include "td_core/ports/presence.hpp"
#include "td_infra/network/member_check.hpp"
#include "td_infra/network/staggered_connect.hpp"
#include "tdlib/async/broadcast.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/mutex.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/p2p/router.hpp"

namespace td_infra::network::presence {

inline constexpr std::string_view kPresenceAlpn = "tandrel/presence/0";
inline constexpr std::size_t kPresenceChangeCapacity = 64;
// How the dialler ends a tracked connection whose peer no longer answers a fresh dial.
inline constexpr std::uint64_t kVerifyFailedCode = 0;
inline constexpr std::string_view kVerifyFailedReason = "verify_failed";

using td_core::ports::PresenceChange;
using td_core::ports::PresenceState;

class PresenceAdapter final : public td_core::ports::PresencePort {
public:
    PresenceAdapter(std::shared_ptr<staggered_connect::Dialer> endpoint,
                    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                    std::shared_ptr<const tdlib::async::ClockPort> clock, staggered_connect::StaggeredSchedule schedule = {});
    ~PresenceAdapter() override;

    // Online at once when a live connection is tracked; otherwise dials.
    boost::asio::awaitable<std::expected<PresenceState, td_core::PresenceError>> ensure_reachable(
        const td_core::DeviceId& device) override;
    // Always dials afresh; a failed dial also closes the tracked connection.
    boost::asio::awaitable<std::expected<PresenceState, td_core::PresenceError>> verify_reachable(
        const td_core::DeviceId& device) override;
    // The last recorded state, else what the tracked connection says, else Unknown.
    boost::asio::awaitable<PresenceState> current_state(const td_core::DeviceId& device) override;
    td_core::ports::PresenceReceiver subscribe() override;

    struct Shared;

private:
    boost::asio::awaitable<std::expected<PresenceState, td_core::PresenceError>> dial_and_track(td_core::DeviceId device);

    std::shared_ptr<staggered_connect::Dialer> endpoint_;
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses_;
    staggered_connect::StaggeredSchedule schedule_;
    std::shared_ptr<Shared> s_;  // the maps, the broadcast and the clock, shared with the watchdogs
};

// How many incoming presence connections are held at once.
struct PresenceHandlerLimits {
    std::size_t per_remote = 4;
    std::size_t total = 256;
};

// The accept side: holds an incoming presence connection open until the peer closes it. Only
// space members are held, within the limits; others are closed at once. It never touches the
// adapter: a peer dialling in does not make it Online here.
class PresenceHandler final : public tdlib::p2p::ProtocolHandler {
public:
    explicit PresenceHandler(MemberCheck is_member, PresenceHandlerLimits limits = {});
    std::string debug_name() const override { return "PresenceHandler"; }
    boost::asio::awaitable<void> accept(tdlib::p2p::Connection conn) override;
    // How many connections are held open now.
    std::size_t held() const;

    static constexpr std::uint64_t kRefusedCode = 1;
    static constexpr std::string_view kNotMemberReason = "not a space member";
    static constexpr std::string_view kTooManyReason = "too many presence connections";

private:
    MemberCheck is_member_;
    PresenceHandlerLimits limits_;
    struct Held;
    std::shared_ptr<Held> held_;
};

}  // namespace td_infra::network::presence

#pragma once
// The one way outbound peer protocols connect: three dials to the same peer started 0, 2 and 5 s
// after the call, each bounded by its own timeout, the first to connect wins and the others are
// abandoned. Stateless: nothing outlives a call but the returned connection.

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_infra/network/peer_dial_address.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace td_infra::network::staggered_connect {

inline constexpr std::string_view kPresencePurpose = "presence";
inline constexpr std::string_view kClipboardPurpose = "clipboard";
inline constexpr std::string_view kTransferProgressPurpose = "transfer-progress";

// What a dial needs of the endpoint.
class Dialer {
public:
    virtual ~Dialer() = default;
    // A fresh connection negotiated for `alpn`, or the display text of the failure.
    virtual boost::asio::awaitable<std::expected<tdlib::p2p::Connection, std::string>> connect(
        tdlib::p2p::DialAddress address, std::string alpn) = 0;
    // The paths known to the peer; nothing when there is no information.
    virtual std::optional<std::vector<tdlib::p2p::PathInfo>> paths(const tdlib::p2p::EndpointId& peer) const = 0;
};

// The endpoint itself as the dialer.
std::shared_ptr<Dialer> endpoint_dialer(std::shared_ptr<tdlib::p2p::Endpoint> endpoint);

struct StaggeredSchedule {
    // When each attempt starts, measured from the call.
    std::array<std::chrono::milliseconds, 3> start_offsets{std::chrono::milliseconds(0), std::chrono::milliseconds(2000),
                                                           std::chrono::milliseconds(5000)};
    std::chrono::milliseconds attempt_timeout{10000};
};

// "unavailable" without path information, else the live paths' remote addresses joined with ",",
// or "no_active_paths" when none is live.
std::string connection_type_label(const std::optional<std::vector<tdlib::p2p::PathInfo>>& paths);

// The winning connection (the caller owns it), or every attempt's failure in completion order,
// "attempt N: <text>" joined with "; ". Dropping the call abandons every attempt.
boost::asio::awaitable<std::expected<tdlib::p2p::Connection, std::string>> connect_with_staggered_retry(
    std::shared_ptr<Dialer> endpoint, PeerDialAddress address, std::string alpn, std::string purpose,
    StaggeredSchedule schedule = {});

}  // namespace td_infra::network::staggered_connect

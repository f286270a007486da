#pragma once
// Keeps the connections to paired peers warm and their presence fresh: every 25 s it has the
// space setup facade check the reachability of every paired peer.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "td_application/facade/app_facade.hpp"
#include "td_desktop/daemon/worker.hpp"
#include "tdlib/async/clock.hpp"

namespace td_desktop::daemon::workers::peer_keepalive {

inline constexpr std::chrono::milliseconds kKeepaliveInterval{25000};

class PeerKeepaliveWorker final : public DaemonWorker {
public:
    explicit PeerKeepaliveWorker(std::shared_ptr<td_application::facade::app_facade::AppFacade> app,
                                 std::chrono::milliseconds interval = kKeepaliveInterval,
                                 std::shared_ptr<tdlib::async::MonotonicClock> clock = tdlib::async::system_monotonic_clock());

    std::string name() const override { return "peer-keepalive"; }
    // The first check comes one interval after the start; a late tick is taken once, and the next
    // one is an interval after it. Ends only through the token, always with success.
    boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken token) override;
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override;

private:
    std::shared_ptr<td_application::facade::app_facade::AppFacade> app_;
    std::chrono::milliseconds interval_;
    std::shared_ptr<tdlib::async::MonotonicClock> clock_;
};

}  // namespace td_desktop::daemon::workers::peer_keepalive

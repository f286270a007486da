#pragma once
// The daemon's shell around the search coordinator: runs its start-up evaluation once the daemon
// is ready, and relays its status and rebuild progress to local clients on topic "search".

#include <memory>
#include <optional>

#include "td_application/facade/search/coordinator.hpp"
#include "td_desktop/daemon/worker.hpp"
#include "td_webserver/api/events.hpp"
#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"

namespace td_desktop::daemon::search::coordinator {

using td_application::facade::search::coordinator::SearchCoordinator;

class SearchCoordinatorWorker final : public DaemonWorker {
public:
    // Without a hub every event is dropped as if nobody listened.
    SearchCoordinatorWorker(std::shared_ptr<SearchCoordinator> coordinator,
                            std::optional<td_webserver::api::EventHub> hub,
                            std::shared_ptr<tdlib::async::ClockPort> clock);

    std::string name() const override { return "search-coordinator"; }
    // Runs the start-up evaluation, then waits for `token`; a rebuild it started goes on after.
    boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken token) override;
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override {
        co_return std::expected<void, WorkerError>{};
    }

    // Relays the coordinator's events until `token` is cancelled or the channel closes.
    static boost::asio::awaitable<void> forward_events(td_application::facade::search::coordinator::EventReceiver events,
                                                       std::optional<td_webserver::api::EventHub> hub,
                                                       tdlib::async::CancellationToken token,
                                                       std::shared_ptr<tdlib::async::ClockPort> clock);

private:
    std::shared_ptr<SearchCoordinator> coordinator_;
    std::optional<td_webserver::api::EventHub> hub_;
    std::shared_ptr<tdlib::async::ClockPort> clock_;
};

}  // namespace td_desktop::daemon::search::coordinator

#pragma once
// Keeps local clients up to date about the paired peers: on every presence change it fetches a
// fresh list of the space's other members with their connection state and publishes it as
// "peers.changed" on topic "peers". Sends nothing to peers and writes nothing.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td_application/facade/app_facade.hpp"
#include "td_core/ports/presence.hpp"
#include "td_desktop/daemon/worker.hpp"
#include "td_webserver/api/events.hpp"
#include "td_webserver/api/routes.hpp"
#include "tdlib/async/cancel.hpp"
#include "tdlib/async/clock.hpp"

namespace td_desktop::daemon::peers::presence_monitor {

struct PresenceStreamItem {
    enum class Kind { Change, Lagged, Closed };
    Kind kind = Kind::Closed;
    std::string device;      // Change
    std::string state;       // Change: "online", "offline" or "unknown"
    std::int64_t at_ms = 0;  // Change
    std::uint64_t skipped = 0;  // Lagged
};

class PresenceEventStream {
public:
    virtual ~PresenceEventStream() = default;
    // The next item, or nothing once `token` is cancelled; when both are ready the choice is random.
    virtual boost::asio::awaitable<std::optional<PresenceStreamItem>> recv(tdlib::async::CancellationToken token) = 0;
};

class PresenceSubscriptionPort {
public:
    virtual ~PresenceSubscriptionPort() = default;
    virtual std::expected<std::unique_ptr<PresenceEventStream>, std::string> subscribe() = 0;
};

class PeerSnapshotPort {
public:
    virtual ~PeerSnapshotPort() = default;
    // Every other member of the space, in roster order.
    virtual boost::asio::awaitable<std::expected<std::vector<td_webserver::api::PeerSnapshotDto>, std::string>> snapshot() = 0;
};

// The presence port's broadcast as a stream.
class BroadcastPresenceStream final : public PresenceEventStream {
public:
    explicit BroadcastPresenceStream(td_core::ports::PresenceReceiver rx) : rx_(std::move(rx)) {}
    boost::asio::awaitable<std::optional<PresenceStreamItem>> recv(tdlib::async::CancellationToken token) override;

private:
    td_core::ports::PresenceReceiver rx_;
};

// Subscribes to the member roster's presence port; fails when the application has no roster.
class FacadePresenceSubscription final : public PresenceSubscriptionPort {
public:
    explicit FacadePresenceSubscription(std::shared_ptr<td_application::facade::app_facade::AppFacade> app)
        : app_(std::move(app)) {}
    std::expected<std::unique_ptr<PresenceEventStream>, std::string> subscribe() override;

private:
    std::shared_ptr<td_application::facade::app_facade::AppFacade> app_;
};

// The application's member list without this device.
class FacadePeerSnapshots final : public PeerSnapshotPort {
public:
    explicit FacadePeerSnapshots(std::shared_ptr<td_application::facade::app_facade::AppFacade> app)
        : app_(std::move(app)) {}
    boost::asio::awaitable<std::expected<std::vector<td_webserver::api::PeerSnapshotDto>, std::string>> snapshot() override;

private:
    std::shared_ptr<td_application::facade::app_facade::AppFacade> app_;
};

class PresenceMonitorWorker final : public DaemonWorker {
public:
    // `events` may be empty: the snapshots are then fetched and dropped.
    PresenceMonitorWorker(std::shared_ptr<PresenceSubscriptionPort> subscription, std::shared_ptr<PeerSnapshotPort> snapshots,
                          td_webserver::api::DaemonEventSender events,
                          std::shared_ptr<const tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>());

    std::string name() const override { return "presence-monitor"; }
    // Ends with success on the token or a closed stream, with the error when subscribing fails.
    boost::asio::awaitable<std::expected<void, WorkerError>> start(tdlib::async::CancellationToken token) override;
    boost::asio::awaitable<std::expected<void, WorkerError>> stop() override {
        co_return std::expected<void, WorkerError>{};
    }

private:
    boost::asio::awaitable<void> publish_snapshot();

    std::shared_ptr<PresenceSubscriptionPort> subscription_;
    std::shared_ptr<PeerSnapshotPort> snapshots_;
    td_webserver::api::DaemonEventSender events_;
    std::shared_ptr<const tdlib::async::ClockPort> clock_;
};

// The worker over the application facade's two adapters.
std::shared_ptr<PresenceMonitorWorker> build(std::shared_ptr<td_application::facade::app_facade::AppFacade> app,
                                             td_webserver::api::DaemonEventSender events,
                                             std::shared_ptr<const tdlib::async::ClockPort> clock);

}  // namespace td_desktop::daemon::peers::presence_monitor

/*
 * Probes every known peer device concurrently and counts the answers into one report. The address
 * repository supplies the devices, the local one is left out, and each of the others gets its own
 * task in a TaskSet. The results are then taken one at a time and counted as online, offline or
 * error. Only a failed address listing fails the whole call; a probe that fails becomes an entry
 * in the report.
 */
#include "td_application/usecases/presence/ensure_reachable_all.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tdlib/async/task_set.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::presence::ensure_reachable_all {
namespace {

constexpr const char* kTarget = "td_application::usecases::presence::ensure_reachable_all";

using td_core::ports::PresenceState;

// Keeps the device beside its outcome, because the join loop has nothing else to tell it which
// peer an answer belongs to.
struct Probe {
    td_core::DeviceId device;
    std::expected<PresenceState, td_core::PresenceError> result;
};

// Arguments by value: the task outlives the caller's frame when the run is dropped.
boost::asio::awaitable<Probe> probe(std::shared_ptr<td_core::ports::PresencePort> presence, td_core::DeviceId device) {
    // The device is needed again for the Probe, so it is moved only once this call has ended.
    auto result = co_await presence->verify_reachable(device);
    co_return Probe{std::move(device), std::move(result)};
}

}  // namespace

EnsureReachableAllUseCase::EnsureReachableAllUseCase(std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                                                     std::shared_ptr<td_core::ports::PresencePort> presence,
                                                     std::shared_ptr<td_core::clipboard::DeviceIdentityPort> device_identity)
    : peer_addresses_(std::move(peer_addresses)),
      presence_(std::move(presence)),
      device_identity_(std::move(device_identity)) {}

boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, EnsureReachableAllError>>
EnsureReachableAllUseCase::ensure_reachable_all() {
    auto span = TD_INFO_SPAN(kTarget, "execute");
    auto in_span = span.enter();
    // The local copy of the pointer keeps the repository alive across the await.
    auto repo = peer_addresses_;
    auto records = co_await repo->list();
    if (!records)
        co_return std::unexpected(EnsureReachableAllError{
            EnsureReachableAllError::Kind::ListAddresses, fmt::format("peer_addr_repo.list: {}", records.error().to_string())});
    const auto self = device_identity_->current_device_id();

    std::vector<td_core::DeviceId> peers;
    for (auto& r : *records) {
        if (r.device_id == self) {
            TD_DEBUG(kTarget, "peer_addr_repo returned local device; skipping self-dial", {"device_id", r.device_id.str()});
            continue;
        }
        peers.push_back(std::move(r.device_id));
    }
    td_core::ports::ReachabilityReport report;
    // Counted after the local device is dropped: three records, one of them local, give a total of
    // 2.
    report.total = peers.size();
    if (peers.empty()) {
        TD_INFO(kTarget, "ensure_reachable_all: no paired peers; report is empty");
        co_return report;
    }

    tdlib::async::TaskSet<Probe> probes(co_await boost::asio::this_coro::executor);
    for (auto& d : peers) probes.spawn(probe(presence_, std::move(d)));
    while (auto next = co_await probes.join_next()) {
        // A task that ended without a Probe names no device, so it is only logged; online, offline
        // and errors can then add up to less than total.
        if (!*next) {
            TD_WARN(kTarget, "ensure_reachable task panicked/cancelled", {"error", next->error().to_string()});
            continue;
        }
        auto& p = **next;
        if (!p.result) {
            auto text = p.result.error().to_string();
            TD_WARN(kTarget, "ensure_reachable returned error", {"device_id", p.device.str()}, {"error", text});
            // Moves both the device and the text, so the warning that reads them has to come
            // first.
            report.errors.emplace_back(std::move(p.device), std::move(text));
        } else if (*p.result == PresenceState::Online) {
            TD_DEBUG(kTarget, "ensure_reachable → Online", {"device_id", p.device.str()});
            ++report.online;
        } else {
            TD_DEBUG(kTarget, "ensure_reachable → Offline/Unknown", {"device_id", p.device.str()});
            // Any state other than Online counts as offline.
            ++report.offline;
        }
    }
    TD_INFO(kTarget, "ensure_reachable_all completed", {"total", report.total}, {"online", report.online},
            {"offline", report.offline}, {"errors", static_cast<std::uint64_t>(report.errors.size())});
    co_return report;
}

}  // namespace td_application::usecases::presence::ensure_reachable_all

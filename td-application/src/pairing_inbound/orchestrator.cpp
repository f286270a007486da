/*
 * Wires up both sides of pairing and starts the task that feeds pairing events to the sponsor's
 * handshake. spawn() builds the joiner's and the sponsor's parts from one set of ports and returns
 * them with the completion sender. The task shares ownership of the sponsor and runs until its
 * event channel closes.
 */
#include "td_application/pairing_inbound/orchestrator.hpp"

#include <utility>

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::pairing_inbound {
namespace {

constexpr const char* kTarget = "td_application::pairing_inbound::orchestrator";

using td_core::pairing::PairingEvent;

// Goes by the position in the event variant, so the cases must follow the order of its
// alternatives. The name is used for the log span alone.
const char* event_name(const PairingEvent& event) {
    switch (event.value.index()) {
        case 0: return "Incoming";
        case 1: return "MessageReceived";
        default: return "Closed";
    }
}

// One event at a time: a handshake step runs to its end before the next event is taken.
boost::asio::awaitable<void> event_loop(std::shared_ptr<td_core::pairing::PairingEventSource> source,
                                        std::shared_ptr<SponsorHandshake> sponsor) {
    auto events = co_await source->subscribe();
    if (!events) {
        TD_WARN(kTarget, "pairing inbound orchestrator failed to subscribe; task exiting",
                {"error", events.error().to_string()});
        co_return;
    }
    TD_INFO(kTarget, "pairing inbound orchestrator started");
    for (;;) {
        auto event = co_await events->recv();
        if (!event) {
            TD_INFO(kTarget, "pairing inbound orchestrator stopped (event channel closed)");
            co_return;
        }
        auto span = TD_INFO_SPAN(kTarget, "handle_event", {"event", std::string(event_name(*event))});
        auto in_span = span.enter();
        co_await sponsor->handle_event(std::move(*event));
    }
}

}  // namespace

PairingInboundHandles PairingInboundOrchestrator::spawn(const tdlib::async::Executor& executor, PairingPorts ports,
                                                        PairingTimeLimits limits) {
    // The first receiver goes: notices only reach those who subscribe later.
    auto completions = tdlib::async::broadcast::channel<PairingCompletionNotice>(kCompletionCapacity).first;
    // The joiner's parts copy what they need from ports, so they are built before ports is moved
    // into the sponsor below.
    auto joiner = std::make_shared<pairing_outbound::JoinerHandshake>(
        ports.transport, ports.space_access, ports.proof, ports.local_identity, ports.device_identity, ports.settings,
        ports.fingerprints, limits.joiner_recv_ttl);
    auto redeem = std::make_shared<usecases::pairing::redeem_invitation::RedeemPairingInvitationUseCase>(
        joiner,
        std::make_shared<pairing_outbound::SponsorRecords>(ports.members, ports.trusted_peers, ports.peer_addresses,
                                                           ports.pending_sponsor),
        ports.setup_status, ports.clock, ports.space_access);
    // Copied out for the event loop, since the move on the next statement empties ports.
    auto source = ports.events;
    auto sponsor = std::make_shared<SponsorHandshake>(std::move(ports), completions, limits.handshake_ttl,
                                                      limits.failed_codes);
    // The sponsor has to be owned by a shared_ptr: its time limit refers back to it through
    // weak_from_this().
    tdlib::async::spawn(executor, event_loop(std::move(source), sponsor));
    return PairingInboundHandles{std::move(completions), std::move(sponsor), std::move(joiner), std::move(redeem)};
}

}  // namespace td_application::pairing_inbound

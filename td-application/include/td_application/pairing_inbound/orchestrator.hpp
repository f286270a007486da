#pragma once
// The sponsor side of pairing for the life of the daemon: the one subscriber of pairing events,
// handing each to the sponsor handshake in order, and the joiner side built over the same ports.

#include <chrono>
#include <memory>

#include "td_application/pairing_inbound/sponsor_handshake.hpp"
#include "td_application/pairing_outbound/joiner_handshake.hpp"
#include "td_application/usecases/pairing/redeem_invitation.hpp"
#include "tdlib/async/task.hpp"

namespace td_application::pairing_inbound {

struct PairingTimeLimits {
    std::chrono::milliseconds handshake_ttl = kHandshakeTtl;
    std::chrono::milliseconds joiner_recv_ttl = pairing_outbound::kJoinerRecvTtl;
    FailedCodeLimits failed_codes;
};

struct PairingInboundHandles {
    // Receivers of completion notices subscribe here (the local API's setup events).
    CompletionSender completions;
    std::shared_ptr<SponsorHandshake> sponsor;
    std::shared_ptr<pairing_outbound::JoinerHandshake> joiner;
    std::shared_ptr<usecases::pairing::redeem_invitation::RedeemPairingInvitationUseCase> redeem;
};

class PairingInboundOrchestrator {
public:
    // Starts the event loop on `executor` without waiting for it to subscribe.
    static PairingInboundHandles spawn(const tdlib::async::Executor& executor, PairingPorts ports,
                                       PairingTimeLimits limits = {});
};

}  // namespace td_application::pairing_inbound

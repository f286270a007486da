#pragma once
// The sponsor's first pairing step: register an invitation with the rendezvous service and park
// it so that the handshake can match a joiner's request against it.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "td_application/pairing_invitation/holder.hpp"
#include "td_core/pairing/invitation.hpp"
#include "td_core/ports/device_id.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/time/time.hpp"

namespace td_application::usecases::pairing::issue_invitation {

struct IssuePairingInvitationResult {
    std::string code;
    tdlib::time::UtcDateTime expires_at;
    friend bool operator==(const IssuePairingInvitationResult&, const IssuePairingInvitationResult&) = default;
};

class IssueInvitationUseCase {
public:
    IssueInvitationUseCase(std::shared_ptr<td_core::pairing::InvitationRendezvousPort> rendezvous,
                           std::shared_ptr<td_core::ports::DeviceIdPort> device_id,
                           std::shared_ptr<const tdlib::async::ClockPort> clock,
                           std::shared_ptr<pairing_invitation::PairingInvitationHolder> holder);

    // Nothing is parked unless the service registered the invitation and the clock reads a
    // representable time.
    boost::asio::awaitable<std::expected<IssuePairingInvitationResult, td_core::pairing::InvitationIssueError>>
    execute();

private:
    std::shared_ptr<td_core::pairing::InvitationRendezvousPort> rendezvous_;
    std::shared_ptr<td_core::ports::DeviceIdPort> device_id_;
    std::shared_ptr<const tdlib::async::ClockPort> clock_;
    std::shared_ptr<pairing_invitation::PairingInvitationHolder> holder_;
};

}  // namespace td_application::usecases::pairing::issue_invitation

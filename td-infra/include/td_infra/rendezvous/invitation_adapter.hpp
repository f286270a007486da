#pragma once
// The sponsor's invitations at the rendezvous service: what the service must know of this
// device (id, name, endpoint id, dial address) goes into a create request, and the client's
// errors become the errors the pairing use cases understand.

#include <functional>
#include <memory>

#include "td_core/pairing/invitation.hpp"
#include "td_core/ports/device_id.hpp"
#include "td_core/settings/settings_port.hpp"
#include "td_infra/network/peer_dial_address.hpp"
#include "td_infra/rendezvous/client.hpp"

namespace tdlib::p2p {
class Endpoint;
}  // namespace tdlib::p2p

namespace td_infra::rendezvous {

using network::to_peer_dial_address;

class RendezvousInvitationAdapter final : public td_core::pairing::InvitationRendezvousPort {
public:
    // The endpoint's dial address as it stands now: its id and every transport address it reports.
    using CurrentDialAddress = std::function<network::PeerDialAddress()>;

    // Reads the endpoint's dial address afresh on every call.
    static CurrentDialAddress current_address_of(std::shared_ptr<const tdlib::p2p::Endpoint> endpoint);

    RendezvousInvitationAdapter(CurrentDialAddress endpoint, std::shared_ptr<td_core::ports::DeviceIdPort> device_id,
                                std::shared_ptr<td_core::SettingsPort> settings,
                                std::shared_ptr<const RendezvousClient> rendezvous);

    boost::asio::awaitable<std::expected<td_core::pairing::IssuedInvitation, td_core::pairing::InvitationIssueError>>
    issue_invitation() override;
    boost::asio::awaitable<std::expected<void, td_core::pairing::InvitationConsumeError>> consume_invitation(
        std::string code) override;

private:
    CurrentDialAddress endpoint_;
    std::shared_ptr<td_core::ports::DeviceIdPort> device_id_;
    std::shared_ptr<td_core::SettingsPort> settings_;
    std::shared_ptr<const RendezvousClient> rendezvous_;
};

}  // namespace td_infra::rendezvous

#pragma once
// The joiner's use of an invitation: run the handshake, then record the sponsor as member,
// trusted peer and known address, and this device as set up in the sponsor's space.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "td_application/pairing_outbound/joiner_handshake.hpp"
#include "td_application/pairing_outbound/sponsor_records.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/setup_status.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::usecases::pairing::redeem_invitation {

using pairing_outbound::JoinerPairingError;

struct RedeemPairingInvitationCommand {
    std::string code;
    std::string passphrase;
};

struct RedeemPairingInvitationResult {
    std::string sponsor_device_id;
    std::string sponsor_identity_fingerprint;
    std::string space_id;
    std::string self_device_id;
    std::string self_identity_fingerprint;
    friend bool operator==(const RedeemPairingInvitationResult&, const RedeemPairingInvitationResult&) = default;
};

class RedeemPairingInvitationUseCase {
public:
    RedeemPairingInvitationUseCase(std::shared_ptr<pairing_outbound::JoinerHandshakePort> handshake,
                                   std::shared_ptr<pairing_outbound::SponsorRecords> sponsor_records,
                                   std::shared_ptr<td_core::SetupStatusPort> setup_status,
                                   std::shared_ptr<const tdlib::async::ClockPort> clock,
                                   std::shared_ptr<td_core::SpaceAccessPort> space_access = nullptr);

    // Nothing is written unless the sponsor confirmed; the writes after it are not undone when a
    // later one fails.
    boost::asio::awaitable<std::expected<RedeemPairingInvitationResult, JoinerPairingError>> execute(
        RedeemPairingInvitationCommand command);

    // Refuses a device that already completed setup or holds a key slot (a reset clears only the
    // setup status): joining would replace its key material and strand its history; switching
    // spaces is the way there. Refuses also while a join the sponsor confirmed is not finished
    // (until a start finishes it), saying why. Sends nothing.
    boost::asio::awaitable<std::optional<JoinerPairingError>> refuse_if_set_up();

private:
    // A redeem that fails before the sponsor's confirmation is recorded: what it staged and the
    // sponsor it recorded go; gives `error` back.
    boost::asio::awaitable<JoinerPairingError> give_up(JoinerPairingError error);
    // After the confirmation: the staged key committed and the setup completed, a failed write
    // tried again.
    boost::asio::awaitable<std::optional<JoinerPairingError>> finish(const std::string& space_id);
    // Why a confirmed join is not finished: this process's failure to finish it, if it had one.
    std::string unfinished_join() const;

    std::shared_ptr<pairing_outbound::JoinerHandshakePort> handshake_;
    std::shared_ptr<pairing_outbound::SponsorRecords> sponsor_records_;
    std::shared_ptr<td_core::SetupStatusPort> setup_status_;
    std::shared_ptr<const tdlib::async::ClockPort> clock_;
    std::shared_ptr<td_core::SpaceAccessPort> space_access_;  // none: only the setup status is asked
    mutable std::mutex mutex_;
    std::optional<std::string> unfinished_;  // why this process could not finish a confirmed join
};

}  // namespace td_application::usecases::pairing::redeem_invitation

#pragma once
// What a joiner stores of the sponsor that confirmed it (the member, the trusted peer, its
// address), and taking it back when the join is not confirmed after all. A sponsor this device did
// not hold as a member before is named as pending first (see PendingSponsorPort): a join stopped
// after the rows and before its confirmation was recorded has them removed at the next start.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "td_application/membership/admit_member.hpp"
#include "td_application/pairing_outbound/joiner_handshake.hpp"
#include "td_application/trusted_peer/trust_peer.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/settings/pending_sponsor.hpp"
#include "td_core/settings/setup_status.hpp"

namespace td_application::pairing_outbound {

class SponsorRecords {
public:
    // `pending` none: the rows are written without a pending name and never taken back (fakes of tests).
    SponsorRecords(std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                   std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> trusted_peers,
                   std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                   std::shared_ptr<td_core::PendingSponsorPort> pending);

    // The member, the trusted peer and (best effort) the address. The error names the step.
    boost::asio::awaitable<std::expected<void, std::string>> store(const JoinerHandshakeOutcome& outcome,
                                                                   const tdlib::time::UtcDateTime& now);
    // The join's confirmation is recorded: the rows stay.
    boost::asio::awaitable<void> keep();
    // The join was not confirmed: the rows of a pending sponsor go, and with them the name.
    boost::asio::awaitable<void> take_back();
    // At a start that finds no confirmation recorded: as take_back, unless the device's completed
    // setup is in the space the sponsor confirmed (the join finished; only its name was left).
    boost::asio::awaitable<void> take_back_unless_joined(const td_core::SetupStatus& status);

private:
    boost::asio::awaitable<void> remove_rows(const td_core::DeviceId& sponsor);

    std::shared_ptr<td_core::ports::MemberRepositoryPort> members_;
    std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> trusted_peers_;
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses_;
    std::shared_ptr<td_core::PendingSponsorPort> pending_;
    membership::AdmitMemberUseCase admit_;
    trusted_peer::TrustPeerUseCase trust_;
};

}  // namespace td_application::pairing_outbound

#pragma once
// Who counts as a space member on the peer network: an endpoint whose proven key has the identity
// fingerprint of a member row.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/peers.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "tdlib/p2p/types.hpp"

namespace td_infra::network {

using MemberCheck = std::function<boost::asio::awaitable<bool>(const tdlib::p2p::EndpointId&)>;

// Matches the fingerprint of the endpoint's key against the members' stored fingerprints. A
// failed lookup refuses.
MemberCheck space_member_check(std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                               std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints);

}  // namespace td_infra::network

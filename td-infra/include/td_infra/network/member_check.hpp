#pragma once
// Who counts as a space member on the peer network: an endpoint whose proven key has the identity
// fingerprint of a member row.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/peers.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "tdlib/p2p/types.hpp"

namespace td_infra::network {

// Why the member lookup could not decide.
struct MemberLookupFailure {
    enum class Kind { Fingerprint, MemberList };
    Kind kind;
    std::string error;
};

// The first member, in list order, whose stored fingerprint matches the fingerprint of the
// endpoint's key (dashes ignored); none for a stranger.
boost::asio::awaitable<std::expected<std::optional<td_core::SpaceMember>, MemberLookupFailure>> find_space_member(
    std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints, tdlib::p2p::EndpointId remote);

using MemberCheck = std::function<boost::asio::awaitable<bool>(const tdlib::p2p::EndpointId&)>;

// Matches the fingerprint of the endpoint's key against the members' stored fingerprints. A
// failed lookup refuses.
MemberCheck space_member_check(std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                               std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints);

}  // namespace td_infra::network

#pragma once
// Records a device as a trusted peer, once: an existing row is never overwritten.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "td_application/errors.hpp"
#include "td_core/ports/peers.hpp"

namespace td_application::trusted_peer {

TrustPeerError from_repository_error(const td_core::TrustedPeerRepositoryError& e);

class TrustPeerUseCase {
public:
    explicit TrustPeerUseCase(std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> peers)
        : peers_(std::move(peers)) {}

    // The stored peer; AlreadyTrusted when the device has a row.
    boost::asio::awaitable<std::expected<td_core::TrustedPeer, TrustPeerError>> execute(td_core::TrustedPeer peer);

private:
    std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> peers_;
};

}  // namespace td_application::trusted_peer

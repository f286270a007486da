/*
 * Records a device as trusted after one lookup by its device id. An unknown device is written and
 * returned; a known one with a matching fingerprint gets the stored record back without a write; a
 * known one with another fingerprint is refused. Repository errors are translated into this use
 * case's own kinds, their detail text kept.
 */
#include "td_application/trusted_peer/trust_peer.hpp"

namespace td_application::trusted_peer {

TrustPeerError from_repository_error(const td_core::TrustedPeerRepositoryError& e) {
    using RK = td_core::TrustedPeerRepositoryError::Kind;
    switch (e.kind) {
        case RK::AlreadyTrusted: return {TrustPeerError::Kind::AlreadyTrusted, e.detail};
        case RK::NotFound: return {TrustPeerError::Kind::NotFound, e.detail};
        case RK::Repository: break;
    }
    return {TrustPeerError::Kind::Repository, e.detail};
}

boost::asio::awaitable<std::expected<td_core::TrustedPeer, TrustPeerError>> TrustPeerUseCase::execute(
    td_core::TrustedPeer peer) {
    auto existing = co_await peers_->get(peer.peer_device_id);
    if (!existing) co_return std::unexpected(from_repository_error(existing.error()));
    if (*existing) {
        // The same device with the same key again (a join asked anew): trusted as it was.
        if (td_core::IdentityFingerprint::matches((*existing)->peer_fingerprint.as_str(), peer.peer_fingerprint.as_str()))
            co_return **existing;
        // A changed key does not replace the stored one: the write below is reached by unknown
        // devices alone.
        co_return std::unexpected(TrustPeerError{TrustPeerError::Kind::AlreadyTrusted, peer.peer_device_id.str()});
    }
    auto written = co_await peers_->upsert(peer);
    if (!written) co_return std::unexpected(from_repository_error(written.error()));
    co_return peer;
}

}  // namespace td_application::trusted_peer

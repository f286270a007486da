/*
 * Three independent asynchronous stores keyed by device id: who belongs to the space, who is
 * trusted, and where a device was last reached. Each reports failures through its own error type,
 * so an error from one cannot be passed on as another's without conversion. No operation declared
 * here spans two stores, so a caller changing a device in several of them makes separate calls and
 * must cope with one failing after another succeeded.
 */
#pragma once
// Members of the space, trusted peers and their last known addresses.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <vector>

#include "td_core/errors.hpp"
#include "td_core/records/peers.hpp"

namespace td_core::ports {

class MemberRepositoryPort {
public:
    virtual ~MemberRepositoryPort() = default;
    // Has three outcomes: an error, an empty optional when there is no such member, or the member.
    // Test the expected first, then the optional.
    virtual boost::asio::awaitable<std::expected<std::optional<SpaceMember>, MembershipError>> get(
        const DeviceId& device_id) = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<SpaceMember>, MembershipError>> list() = 0;
    // Last write wins.
    virtual boost::asio::awaitable<std::expected<void, MembershipError>> upsert(const SpaceMember& member) = 0;
    // True when a row was deleted.
    virtual boost::asio::awaitable<std::expected<bool, MembershipError>> remove(const DeviceId& device_id) = 0;
};

class TrustedPeerRepositoryPort {
public:
    virtual ~TrustedPeerRepositoryPort() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<TrustedPeer>, TrustedPeerRepositoryError>> get(
        const DeviceId& peer_device_id) = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<TrustedPeer>, TrustedPeerRepositoryError>> list() = 0;
    virtual boost::asio::awaitable<std::expected<void, TrustedPeerRepositoryError>> upsert(const TrustedPeer& peer) = 0;
    virtual boost::asio::awaitable<std::expected<bool, TrustedPeerRepositoryError>> remove(
        const DeviceId& peer_device_id) = 0;
};

class PeerAddressRepository {
public:
    virtual ~PeerAddressRepository() = default;
    virtual boost::asio::awaitable<std::expected<std::optional<PeerAddressRecord>, PeerAddressRepositoryError>> get(
        const DeviceId& device_id) = 0;
    // Takes no separate device id, so the key has to come from the record itself.
    virtual boost::asio::awaitable<std::expected<void, PeerAddressRepositoryError>> upsert(
        const PeerAddressRecord& record) = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<PeerAddressRecord>, PeerAddressRepositoryError>>
    list() = 0;
    // Yields no bool, unlike the other two remove operations, so success does not tell whether an
    // address was stored.
    virtual boost::asio::awaitable<std::expected<void, PeerAddressRepositoryError>> remove(
        const DeviceId& device_id) = 0;
};

}  // namespace td_core::ports

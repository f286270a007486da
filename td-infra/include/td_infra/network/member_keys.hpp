#pragma once
// The space members' identity fingerprints held in memory, for decisions that cannot wait for the
// database: the endpoint's admission gives members priority at its connection caps. A decorator of
// the member repository: every write through it updates the set once the row is written, so the
// daemon binds it as its one member repository.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "td_core/ports/peers.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "tdlib/p2p/types.hpp"

namespace td_infra::network {

class MemberKeyCache final : public td_core::ports::MemberRepositoryPort {
public:
    MemberKeyCache(std::shared_ptr<td_core::ports::MemberRepositoryPort> inner,
                   std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints);

    // Reloads the set from the repository.
    boost::asio::awaitable<std::expected<void, td_core::MembershipError>> refresh();
    // Whether the key `remote` proved is a member's, by the set as it stands; never waits.
    bool contains(const tdlib::p2p::EndpointId& remote) const;
    // The member device whose key `remote` proved, by the set as it stands; never waits.
    std::optional<std::string> device_of(const tdlib::p2p::EndpointId& remote) const;

    boost::asio::awaitable<std::expected<std::optional<td_core::SpaceMember>, td_core::MembershipError>> get(
        const td_core::DeviceId& device_id) override;
    boost::asio::awaitable<std::expected<std::vector<td_core::SpaceMember>, td_core::MembershipError>> list() override;
    boost::asio::awaitable<std::expected<void, td_core::MembershipError>> upsert(const td_core::SpaceMember& member) override;
    boost::asio::awaitable<std::expected<bool, td_core::MembershipError>> remove(const td_core::DeviceId& device_id) override;

private:
    void put(const std::string& device, std::string fingerprint);
    void drop(const std::string& device);

    std::shared_ptr<td_core::ports::MemberRepositoryPort> inner_;
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> by_device_;      // device id -> fingerprint without dashes
    std::map<std::string, std::size_t> fingerprints_held_;  // fingerprint -> rows that carry it
};

// The endpoint ids among stored peer-address rows that are members' keys by `keys` (a row of no
// member, or one left from before its device's key changed, does not count). Rows that do not
// decode are skipped.
std::vector<tdlib::p2p::EndpointId> member_endpoints(const std::vector<td_core::PeerAddressRecord>& rows,
                                                     const MemberKeyCache& keys);

// A decorator of the peer-address repository that hands the members' endpoint ids to whoever
// listens, anew after every write through it: pairing writes a member's address after its member
// row, and removes it with the row, so this follows members as they come and go. The daemon binds it
// as its one peer-address repository.
class MemberEndpointBook final : public td_core::ports::PeerAddressRepository {
public:
    using Listener = std::function<void(std::vector<tdlib::p2p::EndpointId>)>;

    MemberEndpointBook(std::shared_ptr<td_core::ports::PeerAddressRepository> inner, std::shared_ptr<MemberKeyCache> keys);

    // The members' endpoint ids by the stored rows; empty when they cannot be read.
    boost::asio::awaitable<std::vector<tdlib::p2p::EndpointId>> current();
    // Called with the ids after each write from now on (replacing any earlier listener).
    void listen(Listener listener);

    boost::asio::awaitable<std::expected<std::optional<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError>> get(
        const td_core::DeviceId& device_id) override;
    boost::asio::awaitable<std::expected<void, td_core::PeerAddressRepositoryError>> upsert(
        const td_core::PeerAddressRecord& record) override;
    boost::asio::awaitable<std::expected<std::vector<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError>> list()
        override;
    boost::asio::awaitable<std::expected<void, td_core::PeerAddressRepositoryError>> remove(
        const td_core::DeviceId& device_id) override;

private:
    boost::asio::awaitable<void> tell();

    std::shared_ptr<td_core::ports::PeerAddressRepository> inner_;
    std::shared_ptr<MemberKeyCache> keys_;
    std::mutex mu_;
    Listener listener_;
};

}  // namespace td_infra::network

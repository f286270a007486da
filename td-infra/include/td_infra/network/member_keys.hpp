#pragma once
// The space members' identity fingerprints held in memory, for decisions that cannot wait for the
// database: the endpoint's admission gives members priority at its connection caps. A decorator of
// the member repository: every write through it updates the set once the row is written, so the
// daemon binds it as its one member repository.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace td_infra::network

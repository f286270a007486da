/*
 * Supplies what a peer node needs so that tests can run several nodes on one machine without a
 * database or a keyring. `PeerNodeSetup` holds one node's stores and hands them out through
 * `deps`, while `admit` adds the member row that lets another endpoint in. `loopback_endpoint` and
 * `address_of` make a bare endpoint and the address to dial it, which `Addresses` can hold in
 * encoded form. The in-memory repositories are filled through their own fields and helpers; their
 * port-side writes report success and store nothing.
 */
#pragma once
// A peer node's surroundings for tests: its secret store, fingerprints and member rows in memory,
// its blob store and listen-port file in a temporary directory, listening on 127.0.0.1.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/memory_secrets.hpp"
#include "td_infra/network/peer_dial_address.hpp"
#include "td_infra/network/peer_node.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_test/temp_dir.hpp"

namespace td_infra_test {

// `list` is the one call that reflects `rows`. `get` finds nothing even for a device that has a
// row, and `fail` affects `list` alone.
struct Members final : td_core::ports::MemberRepositoryPort {
    template <class T>
    using Task = boost::asio::awaitable<std::expected<T, td_core::MembershipError>>;

    std::vector<td_core::SpaceMember> rows;
    bool fail = false;
    Task<std::optional<td_core::SpaceMember>> get(const td_core::DeviceId&) override { co_return std::nullopt; }
    Task<std::vector<td_core::SpaceMember>> list() override {
        if (fail) co_return std::unexpected(td_core::MembershipError{td_core::MembershipError::Kind::Repository, "down"});
        co_return rows;
    }
    Task<void> upsert(const td_core::SpaceMember&) override { co_return std::expected<void, td_core::MembershipError>{}; }
    Task<bool> remove(const td_core::DeviceId&) override { co_return false; }
};

inline td_core::PeerAddressRepositoryError disk_gone() {
    return {td_core::PeerAddressRepositoryError::Kind::Internal, "disk gone"};
}

// Stored peer addresses in memory; `fail` makes every read fail with `disk_gone`.
class Addresses final : public td_core::ports::PeerAddressRepository {
public:
    // Guards `rows`, as a node may read addresses on its own threads while the test changes them.
    // No coroutine here suspends while holding it.
    std::mutex mu;
    std::map<std::string, td_core::PeerAddressRecord> rows;
    bool fail = false;
    // Counts lookups, failed and empty ones included, so a test can see whether the repository was
    // asked at all. It is atomic so that it can be read without the lock.
    std::atomic<int> gets{0};

    void put(const std::string& device, const td_infra::network::PeerDialAddress& a) {
        put_raw(device, td_infra::network::encode(a));
    }
    // Takes the bytes as they are, so a test can also store a blob that doesn't decode. A second
    // call for the same device replaces the first.
    void put_raw(const std::string& device, std::vector<std::uint8_t> blob) {
        std::lock_guard lk(mu);
        rows[device] = td_core::PeerAddressRecord{td_core::DeviceId(device), std::move(blob), {}};
    }
    boost::asio::awaitable<std::expected<std::optional<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError>> get(
        const td_core::DeviceId& d) override {
        ++gets;
        std::lock_guard lk(mu);
        if (fail) co_return std::unexpected(disk_gone());
        auto it = rows.find(d.str());
        if (it == rows.end()) co_return std::nullopt;
        co_return it->second;
    }
    boost::asio::awaitable<std::expected<void, td_core::PeerAddressRepositoryError>> upsert(const td_core::PeerAddressRecord&) override {
        co_return std::expected<void, td_core::PeerAddressRepositoryError>{};
    }
    boost::asio::awaitable<std::expected<std::vector<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError>> list() override {
        std::lock_guard lk(mu);
        if (fail) co_return std::unexpected(disk_gone());
        std::vector<td_core::PeerAddressRecord> out;
        for (const auto& [k, v] : rows) out.push_back(v);
        co_return out;
    }
    boost::asio::awaitable<std::expected<void, td_core::PeerAddressRepositoryError>> remove(const td_core::DeviceId&) override {
        co_return std::expected<void, td_core::PeerAddressRepositoryError>{};
    }
};

// An endpoint on 127.0.0.1 whose key comes from `seed`.
inline std::shared_ptr<tdlib::p2p::Endpoint> loopback_endpoint(const tdlib::async::Executor& ex, std::uint8_t seed) {
    tdlib::p2p::EndpointConfig c;
    // Every byte of the secret gets the same value, so equal seeds give equal endpoint ids.
    // Endpoints that are to meet need different seeds.
    c.secret_seed.fill(seed);
    c.bind_ip = "127.0.0.1";
    return tdlib::p2p::Endpoint::bind(ex, c).value();
}

// The endpoint's dial address as a peer stores it.
inline td_infra::network::PeerDialAddress address_of(const tdlib::p2p::Endpoint& ep) {
    td_infra::network::PeerDialAddress a;
    a.id.bytes = ep.id().bytes;
    // The port is read from the bound endpoint because the configuration above doesn't choose one,
    // so the address exists only after binding.
    a.addrs.insert(td_infra::network::SocketAddress::v4({127, 0, 0, 1}, ep.bound_port().port));
    return a;
}

struct PeerNodeSetup {
    // Must stay ahead of `config`, whose initialiser builds the port file path from it.
    td_test::TempDir dir;
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints =
        std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>();
    std::shared_ptr<Members> members = std::make_shared<Members>();
    td_infra::network::peer_node::PeerNodeConfig config = [this] {
        td_infra::network::peer_node::PeerNodeConfig c;
        c.bind_ip = "127.0.0.1";
        c.listen_port_file = dir / "peer-port";
        return c;
    }();

    // The pointers are shared, not copied stores: rows added or secrets changed later through this
    // setup are seen by a node that is already running, and a second node built from it finds the
    // same identity secrets.
    td_infra::network::peer_node::PeerNodeDeps deps() const {
        return {secrets, fingerprints, members, nullptr, dir / "blob-store"};
    }

    // Makes the endpoint with this key a space member.
    void admit(const std::array<std::uint8_t, 32>& endpoint_key) {
        // The row is tied to the endpoint by the fingerprint derived from its key; the device id
        // is random, so it can't be used to find the peer. Admitting the same key twice adds two
        // rows.
        members->rows.push_back(td_core::SpaceMember{
            .device_id = td_core::DeviceId(td_core::new_random_id()),
            .device_name = "Peer",
            .identity_fingerprint = fingerprints->derive_fingerprint(endpoint_key).value(),
            .joined_at = {},
            .sync_preferences = {},
        });
    }
};

}  // namespace td_infra_test

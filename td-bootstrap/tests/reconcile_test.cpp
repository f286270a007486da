#include "td_bootstrap/reconcile.hpp"

#include <gtest/gtest.h>

#include "td_core/identity_fingerprint.hpp"
#include "td_test/run.hpp"

namespace {

using td_core::DeviceId;
td_core::IdentityFingerprint fingerprint() { return td_core::IdentityFingerprint::parse("AAAAAAAAAAAAAAAA").value(); }

template <class T, class E>
using Task = boost::asio::awaitable<std::expected<T, E>>;

class Members final : public td_core::ports::MemberRepositoryPort {
public:
    std::vector<std::string> ids;
    bool fail_list = false;
    Task<std::optional<td_core::SpaceMember>, td_core::MembershipError> get(const DeviceId&) override { co_return std::nullopt; }
    Task<std::vector<td_core::SpaceMember>, td_core::MembershipError> list() override {
        if (fail_list) co_return std::unexpected(td_core::MembershipError{td_core::MembershipError::Kind::Repository, "db gone"});
        std::vector<td_core::SpaceMember> out;
        for (const auto& id : ids) out.push_back(td_core::SpaceMember{.device_id = DeviceId(id), .identity_fingerprint = fingerprint()});
        co_return out;
    }
    Task<void, td_core::MembershipError> upsert(const td_core::SpaceMember&) override { co_return std::expected<void, td_core::MembershipError>{}; }
    Task<bool, td_core::MembershipError> remove(const DeviceId&) override { co_return false; }
};

class Addresses final : public td_core::ports::PeerAddressRepository {
public:
    std::vector<std::string> rows;
    std::string fail_remove_of;
    Task<std::optional<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError> get(const DeviceId&) override {
        co_return std::nullopt;
    }
    Task<void, td_core::PeerAddressRepositoryError> upsert(const td_core::PeerAddressRecord&) override {
        co_return std::expected<void, td_core::PeerAddressRepositoryError>{};
    }
    Task<std::vector<td_core::PeerAddressRecord>, td_core::PeerAddressRepositoryError> list() override {
        std::vector<td_core::PeerAddressRecord> out;
        for (const auto& id : rows) out.push_back(td_core::PeerAddressRecord{.device_id = DeviceId(id)});
        co_return out;
    }
    Task<void, td_core::PeerAddressRepositoryError> remove(const DeviceId& id) override {
        if (id.str() == fail_remove_of) {
            co_return std::unexpected(td_core::PeerAddressRepositoryError{td_core::PeerAddressRepositoryError::Kind::Internal, "locked"});
        }
        std::erase(rows, id.str());
        co_return std::expected<void, td_core::PeerAddressRepositoryError>{};
    }
};

class Trusted final : public td_core::ports::TrustedPeerRepositoryPort {
public:
    std::vector<std::string> rows;
    bool fail_list = false;
    Task<std::optional<td_core::TrustedPeer>, td_core::TrustedPeerRepositoryError> get(const DeviceId&) override {
        co_return std::nullopt;
    }
    Task<std::vector<td_core::TrustedPeer>, td_core::TrustedPeerRepositoryError> list() override {
        if (fail_list) {
            co_return std::unexpected(td_core::TrustedPeerRepositoryError{td_core::TrustedPeerRepositoryError::Kind::Repository, "io"});
        }
        std::vector<td_core::TrustedPeer> out;
        for (const auto& id : rows) out.push_back(td_core::TrustedPeer{.peer_device_id = DeviceId(id), .peer_fingerprint = fingerprint()});
        co_return out;
    }
    Task<void, td_core::TrustedPeerRepositoryError> upsert(const td_core::TrustedPeer&) override {
        co_return std::expected<void, td_core::TrustedPeerRepositoryError>{};
    }
    Task<bool, td_core::TrustedPeerRepositoryError> remove(const DeviceId& id) override {
        co_return std::erase(rows, id.str()) > 0;
    }
};

using td_test::run;

}  // namespace

TEST(OrphanReconcile, RemovesExactlyRowsWithoutAMemberComparingIdsByteForByte) {
    Members members;
    members.ids = {"dev-a", "dev-b"};
    Addresses addresses;
    addresses.rows = {"dev-a", "DEV-B", "dev-c", " dev-b"};
    Trusted trusted;
    trusted.rows = {"dev-b", "dev-x"};
    run(td_bootstrap::reconcile::reconcile_orphans(members, addresses, trusted));
    EXPECT_EQ(addresses.rows, (std::vector<std::string>{"dev-a"}));
    EXPECT_EQ(trusted.rows, (std::vector<std::string>{"dev-b"}));
}

TEST(OrphanReconcile, AFailedRemovalKeepsTheRowAndTheOthersAreStillRemoved) {
    Members members;
    Addresses addresses;
    addresses.rows = {"one", "two", "three"};
    addresses.fail_remove_of = "two";
    auto r = run(td_bootstrap::reconcile::reconcile_peer_addr_orphans(members, addresses));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(addresses.rows, (std::vector<std::string>{"two"}));
}

TEST(OrphanReconcile, ListingFailuresEndOneReconcileWithTheirTextAndTheStartGoesOn) {
    Members members;
    members.fail_list = true;
    Addresses addresses;
    addresses.rows = {"x"};
    auto r = run(td_bootstrap::reconcile::reconcile_peer_addr_orphans(members, addresses));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("list members: ", 0), 0u) << r.error();
    EXPECT_EQ(addresses.rows.size(), 1u);

    members.fail_list = false;
    Trusted trusted;
    trusted.fail_list = true;
    auto t = run(td_bootstrap::reconcile::reconcile_trusted_peer_orphans(members, trusted));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().rfind("list trusted peers: ", 0), 0u) << t.error();

    // A failing trusted-peer listing leaves the peer-address reconcile's work done.
    run(td_bootstrap::reconcile::reconcile_orphans(members, addresses, trusted));
    EXPECT_TRUE(addresses.rows.empty());
}

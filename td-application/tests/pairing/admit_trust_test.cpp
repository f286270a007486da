/*
 * Runs the use cases that admit a member and trust a peer against repositories held in memory.
 * Both look the device up by id before they write. An unknown device is stored, a known one with
 * the same fingerprint is accepted again, and a known one with another fingerprint is refused with
 * its row left as it was. A lookup that fails must reach the caller as an error.
 */
#include <gtest/gtest.h>

#include "setup/fakes.hpp"
#include "td_application/membership/admit_member.hpp"
#include "td_application/trusted_peer/trust_peer.hpp"
#include "td_test/run.hpp"

namespace pairing_admit_trust_test {

namespace {

using td_test::run;
using Fp = td_core::IdentityFingerprint;

// The tests present the same device id with both fingerprints: kOld is recorded first, kNew comes
// later as a changed identity.
const Fp kOld = Fp::parse("AAAABBBBCCCCDDDD").value();
const Fp kNew = Fp::parse("EEEEFFFFGGGGHHHH").value();

// Trusted peers in memory; `failure` makes every call fail with it.
struct Peers final : td_core::ports::TrustedPeerRepositoryPort {
    std::vector<td_core::TrustedPeer> rows;
    // Takes effect in get(): while it is set, a lookup returns it before it looks at the rows.
    std::optional<td_core::TrustedPeerRepositoryError> failure;
    template <class T>
    using R = boost::asio::awaitable<std::expected<T, td_core::TrustedPeerRepositoryError>>;
    R<std::optional<td_core::TrustedPeer>> get(const td_core::DeviceId& id) override {
        if (failure) co_return std::unexpected(*failure);
        for (auto& r : rows)
            if (r.peer_device_id == id) co_return r;
        co_return std::nullopt;
    }
    R<std::vector<td_core::TrustedPeer>> list() override { co_return rows; }
    R<void> upsert(const td_core::TrustedPeer& p) override {
        // Appends without looking for an existing row, so a repeated write shows up as a second
        // row in the size checks.
        rows.push_back(p);
        co_return std::expected<void, td_core::TrustedPeerRepositoryError>{};
    }
    R<bool> remove(const td_core::DeviceId&) override { co_return false; }
};

// Members whose lookup fails.
struct BrokenMembers final : td_core::ports::MemberRepositoryPort {
    template <class T>
    using R = boost::asio::awaitable<std::expected<T, td_core::MembershipError>>;
    // Set by upsert, so the test can tell that nothing was written after the lookup failed.
    bool written = false;
    R<std::optional<td_core::SpaceMember>> get(const td_core::DeviceId&) override {
        co_return std::unexpected(td_core::MembershipError{td_core::MembershipError::Kind::Repository, "disk"});
    }
    R<std::vector<td_core::SpaceMember>> list() override { co_return std::vector<td_core::SpaceMember>{}; }
    R<void> upsert(const td_core::SpaceMember&) override {
        written = true;
        co_return std::expected<void, td_core::MembershipError>{};
    }
    R<bool> remove(const td_core::DeviceId&) override { co_return false; }
};

TEST(AdmitMember, OnceOnlyAndLookupFailuresWriteNothing) {
    auto members = std::make_shared<td_app_test::FakeMembers>();
    td_application::membership::AdmitMemberUseCase admit(members);
    const td_core::SpaceMember first{td_core::DeviceId("dev-1"), "Laptop", kOld, {}, {}};
    ASSERT_TRUE(run(admit.execute(first)));
    // Same device, other fingerprint: refused, although the device is known.
    auto again = run(admit.execute({td_core::DeviceId("dev-1"), "Renamed", kNew, {}, {}}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "member `dev-1` has already been admitted");
    ASSERT_EQ(members->rows.size(), 1u);
    // Comparing the whole row shows that neither the new name nor the new fingerprint got in.
    EXPECT_EQ(members->rows[0], first);
    // The same device and key again (a join stopped before it heard the confirmation) is admitted
    // as it was, its name refreshed.
    auto rejoined = run(admit.execute({td_core::DeviceId("dev-1"), "Laptop again", kOld, {}, {}}));
    ASSERT_TRUE(rejoined);
    ASSERT_EQ(members->rows.size(), 1u);
    EXPECT_EQ(members->rows[0].device_name, "Laptop again");
    EXPECT_EQ(members->rows[0].identity_fingerprint, kOld);

    auto broken = std::make_shared<BrokenMembers>();
    // The use case is a temporary. It lives until the end of the full expression, so run() is done
    // with the coroutine before it is destroyed.
    auto failed = run(td_application::membership::AdmitMemberUseCase(broken).execute(first));
    EXPECT_EQ(failed.error().to_string(), "membership repository failure: disk");
    EXPECT_FALSE(broken->written);
}

TEST(TrustPeer, OnceOnlyAndRepositoryErrorsMapped) {
    auto peers = std::make_shared<Peers>();
    td_application::trusted_peer::TrustPeerUseCase trust(peers);
    const td_core::TrustedPeer first{td_core::DeviceId("dev-1"), td_core::DeviceId("me"), kOld, {}};
    ASSERT_TRUE(run(trust.execute(first)));
    // As with members, a known device that shows another fingerprint is refused and its row stays.
    auto again = run(trust.execute({td_core::DeviceId("dev-1"), td_core::DeviceId("me"), kNew, {}}));
    EXPECT_EQ(again.error().to_string(), "peer `dev-1` is already trusted");
    ASSERT_EQ(peers->rows.size(), 1u);
    EXPECT_EQ(peers->rows[0], first);
    // With the recorded fingerprint the call succeeds and returns the stored peer without adding a
    // row.
    auto retrusted = run(trust.execute({td_core::DeviceId("dev-1"), td_core::DeviceId("me"), kOld, {}}));
    ASSERT_TRUE(retrusted);
    EXPECT_EQ(*retrusted, first);
    EXPECT_EQ(peers->rows.size(), 1u);

    using RK = td_core::TrustedPeerRepositoryError::Kind;
    using TK = td_application::TrustPeerError::Kind;
    // The kind maps to the one of the same name, and the text is carried over unchanged.
    const std::pair<td_core::TrustedPeerRepositoryError, td_application::TrustPeerError> mapped[] = {
        {{RK::AlreadyTrusted, "d"}, {TK::AlreadyTrusted, "d"}},
        {{RK::NotFound, "d"}, {TK::NotFound, "d"}},
        {{RK::Repository, "locked"}, {TK::Repository, "locked"}},
    };
    for (const auto& [from, to] : mapped) {
        // The peer is already stored with this fingerprint, so execute would succeed if the lookup
        // did. The error checked below therefore comes from the lookup.
        peers->failure = from;
        EXPECT_EQ(run(trust.execute(first)).error(), to);
    }
}

}  // namespace

}  // namespace pairing_admit_trust_test

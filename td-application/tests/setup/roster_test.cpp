/*
 * Checks the member list at two levels that share one set of fakes. The roster facade returns all
 * members with a flag for the local device and their presence state, while the app facade turns
 * that into peers and leaves the local device out. Which rows are local is decided by comparing
 * identity fingerprints, not device ids. The remaining tests cover a missing identity, row order,
 * and how port errors are worded on the way up.
 */
#include <gtest/gtest.h>

#include "setup/fakes.hpp"
#include "td_application/facade/app_facade.hpp"
#include "td_application/facade/roster/facade.hpp"

namespace setup_roster_test {

using namespace td_app_test;
using td_application::MemberRosterError;
using td_application::facade::app_facade::AppFacade;
using td_application::facade::roster::facade::MemberRosterFacade;
using td_application::facade::roster::facade::MemberWithPresence;
using td_application::facade::roster::facade::PeerSnapshot;
using td_core::ports::PresenceState;

namespace {

struct Roster : ::testing::Test {
    std::shared_ptr<FakeMembers> members = std::make_shared<FakeMembers>();
    std::shared_ptr<FakeLocalIdentity> identity = std::make_shared<FakeLocalIdentity>();
    std::shared_ptr<FakePresence> presence = std::make_shared<FakePresence>();
    // The two ports passed as null are not needed for listing, which is all these tests do with
    // the facade.
    std::shared_ptr<MemberRosterFacade> roster =
        std::make_shared<MemberRosterFacade>(members, nullptr, nullptr, identity, presence);
    // Built on the same roster object, so both levels read the same rows. It must be declared
    // after the roster it copies.
    AppFacade app{roster};

    // Appends straight to the rows without upsert, so the call order is the list order and an
    // injected member error cannot interfere.
    void add(std::string id, std::string name, std::string_view fp) {
        members->rows.push_back({td_core::DeviceId(id), std::move(name), fingerprint(fp),
                                 *tdlib::time::UtcDateTime::from_unix_seconds(0), {}});
    }
    // Fills in the fields that are the same for the peers expected here, leaving id, name and
    // connection to the test.
    static PeerSnapshot peer(std::string id, std::optional<std::string> name, bool connected) {
        return {std::move(id), std::move(name), {}, true, connected, "Trusted"};
    }
};

TEST_F(Roster, EmptyRoster) {
    EXPECT_EQ(run(roster->list_with_presence())->size(), 0u);
    EXPECT_EQ(run(app.list_members())->size(), 0u);
}

TEST_F(Roster, LeavesThisDeviceOutIgnoringDashesButNotCase) {
    // Two rows carry this fingerprint and both count as local. The row named lower differs in
    // letter case alone and must remain a peer.
    identity->stored = fingerprint("ABCD1234EFGH5678");
    add("self", "Laptop", "ABCD1234EFGH5678");
    add("self-again", "Laptop (old)", "ABCD1234EFGH5678");
    add("lower", "Phone", "abcd1234efgh5678");
    add("other", "Desk", "ZZZZ1234EFGH5678");
    // The two local rows get no entry, so the fake answers Unknown for them.
    presence->states = {{"lower", PresenceState::Online}, {"other", PresenceState::Offline}};

    auto rows = run(roster->list_with_presence());
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, (std::vector<MemberWithPresence>{{"self", "Laptop", true, PresenceState::Unknown},
                                                      {"self-again", "Laptop (old)", true, PresenceState::Unknown},
                                                      {"lower", "Phone", false, PresenceState::Online},
                                                      {"other", "Desk", false, PresenceState::Offline}}));
    // One presence question per member, in member order.
    EXPECT_EQ(presence->asked, (std::vector<std::string>{"self", "self-again", "lower", "other"}));

    // Both local rows are gone, the other two keep their order, and the presence state is reduced
    // to a flag: Online becomes true, Offline false.
    EXPECT_EQ(*run(app.list_members()),
              (std::vector<PeerSnapshot>{peer("lower", "Phone", true), peer("other", "Desk", false)}));
}

TEST_F(Roster, WithoutAnIdentityEveryMemberIsAPeer) {
    add("self", "Laptop", "ABCD1234EFGH5678");
    add("blank", " ", "ZZZZ1234EFGH5678");
    add("nameless", "", "YYYY1234EFGH5678");
    // No presence is set, so the state is Unknown and counts as not connected. An empty name
    // becomes no name, while a single space is kept as it is.
    EXPECT_EQ(*run(app.list_members()), (std::vector<PeerSnapshot>{peer("self", "Laptop", false),
                                                                     peer("blank", " ", false),
                                                                     peer("nameless", std::nullopt, false)}));
}

TEST_F(Roster, UpdatedMemberKeepsItsPlace) {
    add("a", "A", "AAAA1234EFGH5678");
    add("b", "B", "BBBB1234EFGH5678");
    // The temporary member lives until the end of this full expression, so it is still valid while
    // run drives the coroutine that refers to it.
    run(members->upsert({td_core::DeviceId("a"), "A2", fingerprint("AAAA1234EFGH5678"),
                         *tdlib::time::UtcDateTime::from_unix_seconds(5), {}}));
    EXPECT_EQ(*run(app.list_members()), (std::vector<PeerSnapshot>{peer("a", "A2", false), peer("b", "B", false)}));
}

TEST_F(Roster, Failures) {
    members->error = td_core::MembershipError{td_core::MembershipError::Kind::Repository, "no such table"};
    auto r = run(app.list_members());
    EXPECT_EQ(r.error().to_string(), "failed to list members: membership repository failure: no such table");
    // Cleared so that listing the members succeeds and the identity error is the one that
    // surfaces.
    members->error.reset();

    identity->error = td_core::LocalIdentityError{td_core::LocalIdentityError::Kind::Store, "dbus"};
    EXPECT_EQ(run(app.list_members()).error().to_string(),
              "failed to read local identity: local identity store error: dbus");

    // Without a roster the app facade must answer with an error of its own and not dereference the
    // null pointer.
    AppFacade bare{nullptr};
    EXPECT_EQ(run(bare.list_members()).error(), (MemberRosterError{MemberRosterError::Kind::Unavailable, {}}));
    EXPECT_EQ(run(bare.list_members()).error().to_string(), "member roster facade unavailable");
}

}  // namespace

}  // namespace setup_roster_test

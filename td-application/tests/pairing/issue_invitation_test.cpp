/*
 * Checks how a pairing invitation is issued and kept until it is taken. The use case asks the
 * rendezvous port for a code, adds this device's id and the clock's time, and parks the result in
 * the holder, from which it can be taken once by its code. A failure on the way, from the service
 * or from the clock, must leave the holder empty. The last test covers the helpers that write
 * codes and times to the log.
 */
#include "td_application/usecases/pairing/issue_invitation.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "td_test/run.hpp"

namespace pairing_issue_invitation_test {

namespace {

using td_application::pairing_invitation::PairingInvitation;
using td_application::pairing_invitation::PairingInvitationHolder;
using td_application::pairing_invitation::PairingInvitationStatus;
using td_application::usecases::pairing::issue_invitation::IssueInvitationUseCase;
using td_core::pairing::InvitationConsumeError;
using td_core::pairing::InvitationIssueError;
using td_core::pairing::IssuedInvitation;
using tdlib::time::UtcDateTime;

// Dereferences the conversion unchecked, so the value must be one a UtcDateTime can hold.
UtcDateTime at_ms(std::int64_t ms) { return *UtcDateTime::from_unix_millis(ms); }

// The last two values are the expiry and then the time of issue: issued at 1000 ms, valid until
// 2000 ms.
PairingInvitation parked(std::string code) {
    return {std::move(code), td_core::DeviceId("dev"), PairingInvitationStatus::Pending, at_ms(2000), at_ms(1000)};
}

// Answers each issue with the next scripted outcome.
struct ScriptedRendezvous final : td_core::pairing::InvitationRendezvousPort {
    // Queue one outcome for each execute() that a test runs, because front() on an empty deque is
    // undefined.
    std::deque<std::expected<IssuedInvitation, InvitationIssueError>> outcomes;
    boost::asio::awaitable<std::expected<IssuedInvitation, InvitationIssueError>> issue_invitation() override {
        // Copied out first, since pop_front destroys the element.
        auto next = outcomes.front();
        outcomes.pop_front();
        co_return next;
    }
    boost::asio::awaitable<std::expected<void, InvitationConsumeError>> consume_invitation(std::string) override {
        co_return std::expected<void, InvitationConsumeError>{};
    }
};

struct Device final : td_core::ports::DeviceIdPort {
    td_core::DeviceId device_id() const override { return td_core::DeviceId("sponsor-1"); }
};

TEST(PairingInvitationHolder, InsertTakeClearAndCounts) {
    PairingInvitationHolder holder;
    // Codes are named (HACKING.md).
    const std::string a = "A", b = "B", c = "C", missing = "missing";
    // Inside a coroutine only the EXPECT macros work: the ASSERT ones use a plain return, which a
    // coroutine may not contain. The closure lives until the end of this statement, long enough
    // for run() to finish.
    td_test::run([&]() -> boost::asio::awaitable<void> {
        EXPECT_EQ(co_await holder.clear(), 0u);
        auto first = parked(a);
        co_await holder.insert(first);
        auto second = parked(b);
        co_await holder.insert(second);
        auto replacement = parked(b);
        // Differs from the invitation it replaces only in its time of issue, so take(b) can tell
        // which of the two was kept.
        replacement.issued_at = at_ms(1500);
        co_await holder.insert(replacement);
        auto third = parked(c);
        co_await holder.insert(third);
        // Four inserts under three codes: the second b replaced the first.
        EXPECT_EQ(co_await holder.size(), 3u);

        EXPECT_EQ(co_await holder.take(missing), std::nullopt);
        EXPECT_EQ(co_await holder.size(), 3u);
        EXPECT_EQ(co_await holder.take(b), replacement);
        // Taking removes the invitation, so a code works once.
        EXPECT_EQ(co_await holder.take(b), std::nullopt);
        EXPECT_EQ(co_await holder.size(), 2u);

        // Returns how many were dropped: a and c were left.
        EXPECT_EQ(co_await holder.clear(), 2u);
        EXPECT_EQ(co_await holder.size(), 0u);
        EXPECT_EQ(co_await holder.take(a), std::nullopt);
    }());
}

struct IssueFixture : ::testing::Test {
    std::shared_ptr<ScriptedRendezvous> rendezvous = std::make_shared<ScriptedRendezvous>();
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>(1'765'000'000'000);
    std::shared_ptr<PairingInvitationHolder> holder = std::make_shared<PairingInvitationHolder>();
    // Must stay below the members it is built from. They are initialised in the order of
    // declaration, so moving it up would hand it pointers that are not set yet.
    IssueInvitationUseCase use_case{rendezvous, std::make_shared<Device>(), clock, holder};

    std::size_t parked_count() { return td_test::run(holder->size()); }
};

TEST_F(IssueFixture, ParksThePendingInvitation) {
    // The expiry is 600'000 ms, ten minutes, after the fixture's clock.
    rendezvous->outcomes.push_back(IssuedInvitation{"K7", at_ms(1'765'000'600'000)});
    auto r = td_test::run(use_case.execute());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->code, "K7");
    EXPECT_EQ(r->expires_at, at_ms(1'765'000'600'000));
    EXPECT_EQ(parked_count(), 1u);
    auto invitation = td_test::run(holder->take("K7"));
    ASSERT_TRUE(invitation);
    // The code and the expiry come from the service, the device id from the device port and the
    // time of issue from the clock.
    EXPECT_EQ(*invitation, (PairingInvitation{"K7", td_core::DeviceId("sponsor-1"), PairingInvitationStatus::Pending,
                                              at_ms(1'765'000'600'000), at_ms(1'765'000'000'000)}));
}

TEST_F(IssueFixture, SameCodeTwiceKeepsTheLaterOne) {
    rendezvous->outcomes.push_back(IssuedInvitation{"K7", at_ms(1'765'000'600'000)});
    // The same code, expiring five minutes later than the first, so the expiry shows which one was
    // kept.
    rendezvous->outcomes.push_back(IssuedInvitation{"K7", at_ms(1'765'000'900'000)});
    ASSERT_TRUE(td_test::run(use_case.execute()));
    ASSERT_TRUE(td_test::run(use_case.execute()));
    EXPECT_EQ(parked_count(), 1u);
    EXPECT_EQ(td_test::run(holder->take("K7"))->expires_at, at_ms(1'765'000'900'000));
}

TEST_F(IssueFixture, FailuresParkNothing) {
    // The outcomes are used up in order, one for each execute() below.
    rendezvous->outcomes.push_back(std::unexpected(InvitationIssueError{InvitationIssueError::Kind::NetworkNotStarted, {}}));
    rendezvous->outcomes.push_back(std::unexpected(InvitationIssueError{InvitationIssueError::Kind::Unavailable, {}}));
    EXPECT_EQ(td_test::run(use_case.execute()).error().kind, InvitationIssueError::Kind::NetworkNotStarted);
    EXPECT_EQ(td_test::run(use_case.execute()).error().to_string(), "pairing invitation service unavailable");
    EXPECT_EQ(parked_count(), 0u);

    // A clock reading no date-time can hold, after the service registered the code.
    clock->set_ms(std::numeric_limits<std::int64_t>::max());
    // The service succeeds here, so the error can only come from the clock reading.
    rendezvous->outcomes.push_back(IssuedInvitation{"K8", at_ms(1'765'000'600'000)});
    auto r = td_test::run(use_case.execute());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (InvitationIssueError{InvitationIssueError::Kind::Internal, "clock returned invalid timestamp"}));
    EXPECT_EQ(parked_count(), 0u);
}

TEST(InvitationLogging, CodeTagIsStableWithinTheProcessAndHidesTheCode) {
    const auto tag = td_core::pairing::invitation_code_log_tag("K7-Q2-ZZ");
    EXPECT_EQ(tag, td_core::pairing::invitation_code_log_tag("K7-Q2-ZZ"));
    // The codes differ in their last character alone, and the tags must still differ.
    EXPECT_NE(tag, td_core::pairing::invitation_code_log_tag("K7-Q2-ZY"));
    EXPECT_EQ(tag.find("K7"), std::string::npos);
    // Milliseconds are written only when they are not zero: 33'250 ms into the minute gives
    // 33.250, and 33'000 gives 33.
    EXPECT_EQ(td_core::pairing::log_date_time(at_ms(1'765'728'093'250)), "2025-12-14 16:01:33.250 UTC");
    EXPECT_EQ(td_core::pairing::log_date_time(at_ms(1'765'728'093'000)), "2025-12-14 16:01:33 UTC");
}

}  // namespace

}  // namespace pairing_issue_invitation_test

#include <gtest/gtest.h>

#include "td_application/pairing_inbound/failed_codes.hpp"

namespace pairing_failed_codes_test {

namespace {

using td_application::pairing_inbound::FailedCodeLimiter;
using td_application::pairing_inbound::FailedCodeLimits;
using Limit = FailedCodeLimiter::Decision::Limit;
using namespace std::chrono_literals;

FailedCodeLimiter::Remote remote(std::uint8_t n) {
    FailedCodeLimiter::Remote r{};
    r.fill(n);
    return r;
}

TEST(FailedCodeLimiter, RefusesPastEachLimitUntilTheWindowHasPassedWarningOncePerBurst) {
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    FailedCodeLimiter limiter({.per_remote = 2, .total = 5, .window = 60s}, clock);
    const auto a = remote(1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(limiter.admit(a).refused_by, Limit::None);
        limiter.failed(a);
    }
    auto first = limiter.admit(a);
    EXPECT_EQ(first.refused_by, Limit::Remote);
    EXPECT_EQ(first.warn, 0u);
    auto again = limiter.admit(a);
    EXPECT_EQ(again.refused_by, Limit::Remote);
    EXPECT_EQ(again.warn, std::nullopt) << "one warning for the burst";

    // Others still have their codes checked, until the failures of all reach the total.
    for (std::uint8_t r = 2; r <= 4; ++r) {
        ASSERT_EQ(limiter.admit(remote(r)).refused_by, Limit::None);
        limiter.failed(remote(r));
    }
    auto total = limiter.admit(remote(9));
    EXPECT_EQ(total.refused_by, Limit::Total);
    EXPECT_EQ(total.warn, 1u) << "a new burst, with the refusal passed over since the last warning";

    // Failures older than the window no longer count.
    clock->advance(59s);
    EXPECT_EQ(limiter.admit(a).refused_by, Limit::Total);
    clock->advance(1s);
    EXPECT_EQ(limiter.admit(a).refused_by, Limit::None);
    EXPECT_EQ(limiter.admit(remote(9)).refused_by, Limit::None);
}

}  // namespace

}  // namespace pairing_failed_codes_test

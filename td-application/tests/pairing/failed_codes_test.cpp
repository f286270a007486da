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

FailedCodeLimiter::Source source(std::uint8_t n) {
    FailedCodeLimiter::Source s{};
    s.prefix = {10, 0, 0, n};
    return s;
}

TEST(FailedCodeLimiter, RefusesThoseThatFailedNotThoseThatDidNotWarningOncePerBurst) {
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    FailedCodeLimiter limiter({.per_remote = 2, .per_source = 3, .total = 6, .ceiling = 9, .window = 60s}, clock);
    // Fails the code of `r` from `s` after checking it may be checked.
    auto fail = [&](std::uint8_t r, std::uint8_t s) {
        ASSERT_EQ(limiter.admit(remote(r), source(s)).refused_by, Limit::None) << int(r) << "@" << int(s);
        limiter.failed(remote(r), source(s));
    };

    // One key: its limit, warned about once for the burst.
    fail(1, 1);
    fail(1, 1);
    auto first = limiter.admit(remote(1), source(2));
    EXPECT_EQ(first.refused_by, Limit::Remote);
    EXPECT_EQ(first.warn, 0u);
    auto again = limiter.admit(remote(1), source(2));
    EXPECT_EQ(again.refused_by, Limit::Remote);
    EXPECT_EQ(again.warn, std::nullopt) << "one warning for the burst";

    // Fresh keys from one address: the address's limit.
    fail(2, 1);
    auto by_source = limiter.admit(remote(3), source(1));
    EXPECT_EQ(by_source.refused_by, Limit::Source);
    EXPECT_EQ(by_source.warn, 1u) << "a new burst, with the refusal passed over since the last warning";

    // The total refuses keys and addresses that failed, never one that has not.
    fail(4, 2);
    fail(5, 3);
    fail(6, 4);  // 6 in all
    EXPECT_EQ(limiter.admit(remote(7), source(2)).refused_by, Limit::Total);
    EXPECT_EQ(limiter.admit(remote(4), source(9)).refused_by, Limit::Total);
    EXPECT_EQ(limiter.admit(remote(8), source(9)).refused_by, Limit::None);
    fail(8, 9);
    fail(9, 10);
    fail(10, 11);  // 9 in all: the ceiling refuses everyone
    EXPECT_EQ(limiter.admit(remote(11), source(12)).refused_by, Limit::Ceiling);

    // Failures older than the window no longer count.
    clock->advance(59s);
    EXPECT_EQ(limiter.admit(remote(1), source(1)).refused_by, Limit::Ceiling);
    clock->advance(1s);
    EXPECT_EQ(limiter.admit(remote(1), source(1)).refused_by, Limit::None);
    EXPECT_EQ(limiter.admit(remote(11), source(12)).refused_by, Limit::None);
}

}  // namespace

}  // namespace pairing_failed_codes_test

#include <gtest/gtest.h>

#include "td_application/pairing_inbound/failed_codes.hpp"

namespace pairing_failed_codes_test {

namespace {

using td_application::pairing_inbound::FailedCodeLimiter;
using td_application::pairing_inbound::FailedCodeLimits;
using td_application::pairing_inbound::refusal_text;
using Limit = FailedCodeLimiter::Decision::Limit;
using namespace std::chrono_literals;

FailedCodeLimiter::Remote remote(std::uint8_t n) {
    FailedCodeLimiter::Remote r{};
    r.fill(n);
    return r;
}

FailedCodeLimiter::Source source(std::uint8_t n) {
    tdlib::net::SourceAddress a{};
    a.prefix = {10, 0, 0, n};
    return {a};
}

// A device on this machine's own IPv6 network: counted by its full address, and its /64 shared.
FailedCodeLimiter::Source on_link(std::uint8_t n) {
    tdlib::net::SourceAddress a{.v6 = true, .bits = 128};
    a.prefix = {0xfd, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, n};
    return {.address = a, .shared = a.wider(64)};
}

// An IPv6 source off-link: the /64 2001:db8:0:<n48><n56><n64>::/64, with its /56 and /48.
FailedCodeLimiter::Source off_link(std::uint8_t n48, std::uint8_t n56, std::uint8_t n64) {
    tdlib::net::SourceAddress a{.v6 = true, .bits = 64};
    a.prefix = {0x20, 0x01, 0x0d, 0xb8, 0, n48, n56, n64};
    return {a, a.wider(56), a.wider(48)};
}

// A connection relay `n` handed over: no source of its own here, the relay's shared.
FailedCodeLimiter::Source relay(std::uint8_t n) {
    tdlib::net::SourceAddress a{};
    a.prefix = {192, 0, 2, n};
    return {.shared = a};
}
const FailedCodeLimiter::Source relayed = relay(1);

// One failed code from each of `n` sources, `at(i)` the i-th.
template <class At>
std::vector<FailedCodeLimiter::Source> each_of(int n, At at) {
    std::vector<FailedCodeLimiter::Source> out;
    for (int i = 1; i <= n; ++i) out.push_back(at(static_cast<std::uint8_t>(i)));
    return out;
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

// Which sources share a count: a device on the local network is its own, an off-link IPv6 /64 is
// one, its /56 and /48 hold a few more; an on-link /64 and a relay hold a share of their own.
TEST(FailedCodeLimiter, CountsEachSourceByItsNetwork) {
    using Source = FailedCodeLimiter::Source;
    // The total reached, the last from an off-link /64.
    const std::vector<Source> ten_in_all{source(1), source(2), source(3), source(4), source(5),
                                         source(6), source(7), source(8), source(9), off_link(2, 1, 1)};
    const struct {
        const char* name;
        std::vector<Source> failing;  // one failed code each, under a fresh key
        Source next;                  // a fresh key from here
        Limit want;
    } cases[] = {
        {"a guesser's on-link neighbour is checked", {on_link(1), on_link(1), on_link(1)}, on_link(2), Limit::None},
        {"the on-link guesser itself is refused", {on_link(1), on_link(1), on_link(1)}, on_link(1), Limit::Source},
        {"an off-link /64 is one source", {off_link(1, 1, 1), off_link(1, 1, 1), off_link(1, 1, 1)}, off_link(1, 1, 1),
         Limit::Source},
        {"another /64 of its /56 is checked", {off_link(1, 1, 1), off_link(1, 1, 1), off_link(1, 1, 1)}, off_link(1, 1, 2),
         Limit::None},
        {"a /56 holds a few /64s' worth",
         {off_link(1, 1, 1), off_link(1, 1, 1), off_link(1, 1, 1), off_link(1, 1, 2), off_link(1, 1, 2), off_link(1, 1, 2)},
         off_link(1, 1, 3), Limit::Prefix},
        {"a /48 holds a few more",
         {off_link(1, 1, 1), off_link(1, 1, 1), off_link(1, 1, 1), off_link(1, 2, 1), off_link(1, 2, 1), off_link(1, 2, 1),
          off_link(1, 3, 1), off_link(1, 3, 1), off_link(1, 3, 1)},
         off_link(1, 4, 1), Limit::Prefix},
        {"past the total, a /48 that failed is refused by any /64", ten_in_all, off_link(2, 9, 9), Limit::Total},
        {"past the total, a /48 that did not fail is checked", ten_in_all, off_link(3, 1, 1), Limit::None},
        {"a few relayed failures refuse no one", {relayed, relayed, relayed, relayed}, relayed, Limit::None},
        {"one on-link host cycling its /64's addresses stops at the /64's share", each_of(50, on_link), on_link(51),
         Limit::Shared},
        {"an IPv4 device is checked meanwhile", each_of(50, on_link), source(1), Limit::None},
        {"one relay's diallers stop at its share", each_of(50, [](auto) { return relayed; }), relayed, Limit::Shared},
        {"another relay's are checked meanwhile", each_of(50, [](auto) { return relayed; }), relay(2), Limit::None},
        {"under its share, a relay is not refused by the total", each_of(49, [](auto) { return relayed; }), relayed,
         Limit::None},
    };
    for (const auto& c : cases) {
        FailedCodeLimiter limiter({}, std::make_shared<tdlib::async::ManualMonotonicClock>());
        std::uint8_t key = 0;
        for (const auto& s : c.failing) {
            ASSERT_EQ(limiter.admit(remote(++key), s).refused_by, Limit::None) << c.name << " failure " << int(key);
            limiter.failed(remote(key), s);
        }
        EXPECT_EQ(limiter.admit(remote(++key), c.next).refused_by, c.want) << c.name;
    }
}

// A shared key's failures count for a short window: a guesser behind it failing 2 codes a second
// never shuts it for the genuine joiners there, and one that fails its whole share at once shuts
// it for that window only.
TEST(FailedCodeLimiter, ASharedKeysFailuresCountForAShortWindow) {
    const FailedCodeLimits limits;
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    FailedCodeLimiter limiter(limits, clock);
    std::uint16_t tries = 0;
    auto fresh_key = [&] {
        auto r = remote(0);
        ++tries;
        r[0] = static_cast<std::uint8_t>(tries);
        r[1] = static_cast<std::uint8_t>(tries >> 8);
        return r;
    };
    // Through a relay, and one host cycling through its on-link /64's addresses.
    for (const bool through_relay : {true, false}) {
        for (int i = 0; i < 240; ++i) {
            const auto behind = through_relay ? relayed : on_link(static_cast<std::uint8_t>(i % 200 + 1));
            const auto k = fresh_key();
            ASSERT_EQ(limiter.admit(k, behind).refused_by, Limit::None) << "try " << i;
            limiter.failed(k, behind);
            clock->advance(500ms);
        }
        clock->advance(limits.window);
    }
    for (std::size_t i = 0; i < limits.per_shared; ++i) limiter.failed(fresh_key(), relayed);
    const auto refused = limiter.admit(fresh_key(), relayed);
    EXPECT_EQ(refused.refused_by, Limit::Shared);
    EXPECT_EQ(refused.retry_after, limits.shared_window);
    EXPECT_EQ(refusal_text(refused), "too many failed invitation codes from this network or relay; try again in 10 s");
    clock->advance(limits.shared_window);
    EXPECT_EQ(limiter.admit(fresh_key(), relayed).refused_by, Limit::None);
}

// The refusal tells the joiner why and when it ends at the latest.
TEST(FailedCodeLimiter, TellsWhenToTryAgain) {
    auto clock = std::make_shared<tdlib::async::ManualMonotonicClock>();
    FailedCodeLimiter limiter({.per_remote = 9, .per_source = 2, .total = 9, .ceiling = 4, .window = 60s}, clock);
    limiter.failed(remote(1), source(1));
    clock->advance(10s);
    limiter.failed(remote(2), source(1));
    clock->advance(5s);
    // Its own failures: until the latest is a window old.
    auto own = limiter.admit(remote(3), source(1));
    EXPECT_EQ(own.refused_by, Limit::Source);
    EXPECT_EQ(own.retry_after, 55s);
    EXPECT_EQ(refusal_text(own), "too many failed invitation codes from this device or its network; try again in 55 s");

    // Everyone's: until enough of the oldest have left the window to bring the count under the ceiling.
    limiter.failed(remote(4), source(2));
    clock->advance(1s);
    limiter.failed(remote(5), source(3));
    clock->advance(500ms);
    auto all = limiter.admit(remote(6), source(4));
    EXPECT_EQ(all.refused_by, Limit::Ceiling);
    EXPECT_EQ(all.retry_after, 60s - 16500ms);
    EXPECT_EQ(refusal_text(all),
              "too many failed invitation codes from everywhere; this device checks no codes for now; try again in 44 s");
    clock->advance(all.retry_after);
    EXPECT_EQ(limiter.admit(remote(6), source(4)).refused_by, Limit::None);
}

}  // namespace

}  // namespace pairing_failed_codes_test

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/ip/address.hpp>

#include "tdlib/net/source_rates.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using tdlib::net::SourceRates;
using tdlib::net::source_address;

const auto t0 = std::chrono::steady_clock::time_point() + 1h;

// How many of `n` new places in one instant, each from the next source `at(i)` gives, are let through.
template <class At>
int through(SourceRates& r, int n, At at) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += r.take(source_address(make_address(at(i))), t0) ? 1 : 0;
    return ok;
}

// Off-link IPv6 sources hopping over /64s are held by their /56 and /48 at twice and four times
// one source's rate.
TEST(SourceRates, HoppingOverSixtyFoursIsHeldByTheFiftySixAndFortyEight) {
    const SourceRates::Limits lim{.per_second = 1, .burst = 2, .scale56 = 2, .scale48 = 4, .tracked = 4096};
    const struct {
        const char* name;
        std::string (*at)(int);
        int want;
    } cases[] = {
        {"one /64", [](int) { return std::string("2001:db8:1:1::1"); }, 2},
        {"/64s of one /56", [](int i) { return "2001:db8:1:" + std::to_string(i + 1) + "::1"; }, 4},
        {"/64s of one /48", [](int i) { return "2001:db8:1:" + std::to_string(256 * (i + 1)) + "::1"; }, 8},
        {"/48s", [](int i) { return "2001:db8:" + std::to_string(i + 1) + "::1"; }, 32},
        {"IPv4 addresses", [](int i) { return "192.0.2." + std::to_string(i + 1); }, 32},
    };
    for (const auto& c : cases) {
        SourceRates r(lim);
        EXPECT_EQ(through(r, 32, c.at), c.want) << c.name;
    }
    // Each refills at its own rate.
    SourceRates r(lim);
    EXPECT_EQ(through(r, 8, [](int i) { return "2001:db8:1:" + std::to_string(i + 1) + "::1"; }), 4);
    EXPECT_FALSE(r.take(source_address(make_address("2001:db8:1:99::1")), t0 + 400ms));
    EXPECT_TRUE(r.take(source_address(make_address("2001:db8:1:99::1")), t0 + 500ms));
}

// Past its size the table forgets the source charged least recently, never leaving a new one
// uncounted.
TEST(SourceRates, PastItsSizeTheLeastRecentlyChargedIsForgotten) {
    SourceRates r({.per_second = 1, .burst = 2, .scale56 = 2, .scale48 = 4, .tracked = 4});
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(r.take(source_address(make_address("192.0.2." + std::to_string(i))), t0));
    const auto newcomer = source_address(make_address("198.51.100.1"));
    EXPECT_TRUE(r.take(newcomer, t0));
    EXPECT_TRUE(r.take(newcomer, t0));
    EXPECT_FALSE(r.take(newcomer, t0)) << "a source beyond the table's size is counted too";
    EXPECT_LE(r.size(), 5u);
    EXPECT_FALSE(r.contains(source_address(make_address("192.0.2.1"))));
    EXPECT_TRUE(r.contains(newcomer));
}

}  // namespace

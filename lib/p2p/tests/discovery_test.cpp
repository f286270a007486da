/*
 * Checks that signed announcements survive encoding and decoding, and that a filter drops stale or
 * repeated ones. An announcement carries an endpoint id, a time in milliseconds and a list of
 * addresses; decoding refuses it unless the layout parses and the signature matches the id inside.
 * The filter works on decoded values, so its cases are built directly, without signature or
 * addresses.
 */
#include <gtest/gtest.h>

#include "tdlib/p2p/discovery.hpp"

namespace tests_discovery_test {

using namespace tdlib::p2p;

namespace {

std::array<std::uint8_t, 32> seed(std::uint8_t b) {
    std::array<std::uint8_t, 32> s{};
    s.fill(b);
    return s;
}

Announcement sample() {
    std::array<std::uint8_t, 16> v6{};
    v6[0] = 0xfd;
    v6[15] = 7;
    return {public_key_of(seed(2)), 1'700'000'000'123, {SocketAddr::v4({10, 0, 0, 2}, 4242), SocketAddr::v6(v6, 9)}};
}

TEST(Discovery, AnnouncementsRoundTripAndForgeriesAreRefused) {
    const auto a = sample();
    const auto bytes = encode_announcement(a, seed(2));
    EXPECT_EQ(decode_announcement(bytes).value(), a);

    // Flips the lowest bit of one byte in a copy. The offsets used below follow the layout: the
    // time ends at byte 44, byte 45 is the address count, byte 46 the first address family, and
    // the first IPv4 address ends at byte 50.
    auto flipped = [&](std::size_t at) {
        auto b = bytes;
        b[at] ^= 1;
        return b;
    };
    auto claiming_other = a;
    claiming_other.id = public_key_of(seed(3));
    auto too_long = bytes;
    // The extra byte goes in just before the 64-byte signature, so it follows the last address.
    // The signature no longer fits either, yet the layout error is the one reported, because
    // parsing comes first.
    too_long.insert(too_long.end() - 64, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"signed by another key", encode_announcement(claiming_other, seed(2)), "bad signature"},
        {"address changed", flipped(50), "bad signature"},
        {"time changed", flipped(44), "bad signature"},
        {"signature changed", flipped(bytes.size() - 1), "bad signature"},
        {"magic", flipped(0), "not an announcement"},
        {"version", flipped(4), "unknown version"},
        {"short", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 100), "too short"},
        {"extra byte", too_long, "trailing bytes"},
        {"count over the cap", [&] { auto b = bytes; b[45] = 17; return b; }(), "too many addresses"},
        {"family", flipped(46), "unknown address family"},
    };
    for (const auto& c : cases) {
        const auto r = decode_announcement(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }

    // Only the first 16 addresses are announced.
    auto many = a;
    many.addrs.assign(20, SocketAddr::v4({10, 0, 0, 3}, 1));
    EXPECT_EQ(decode_announcement(encode_announcement(many, seed(2))).value().addrs.size(), kMaxAnnouncedAddrs);
}

TEST(Discovery, StaleAndReplayedAnnouncementsAreDropped) {
    constexpr std::uint64_t now = 1'700'000'000'000;
    // A window of 60 seconds to either side of the current time, and room for two ids.
    AnnouncementFilter f(std::chrono::milliseconds(60'000), 2);
    auto at = [](std::uint8_t who, std::uint64_t t) { return Announcement{public_key_of(seed(who)), t, {}}; };
    EXPECT_TRUE(f.admit(at(2, now - 1000), now));
    EXPECT_FALSE(f.admit(at(2, now - 1000), now + 5)) << "the same one again";
    EXPECT_FALSE(f.admit(at(2, now - 2000), now + 5)) << "an older one";
    EXPECT_TRUE(f.admit(at(2, now), now + 5));
    EXPECT_FALSE(f.admit(at(3, now - 60'001), now)) << "older than the window";
    EXPECT_FALSE(f.admit(at(3, now + 60'001), now)) << "from the future";
    // Exactly 60,000 ms ahead is still inside the window. Ids 2 and 3 now fill both places; id 2
    // has the older time, so id 4 replaces it and id 3 is still remembered.
    EXPECT_TRUE(f.admit(at(3, now + 60'000), now));
    // Full: the stalest id makes room, and the others still refuse replays.
    EXPECT_TRUE(f.admit(at(4, now), now));
    EXPECT_FALSE(f.admit(at(3, now + 60'000), now));
}

}  // namespace

}  // namespace tests_discovery_test

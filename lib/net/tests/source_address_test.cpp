/*
 * Tests the key a source is counted by: a whole IPv4 address, the first 64 bits of an IPv6
 * address, or the IPv4 address inside a mapped one.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "tdlib/net/source_address.hpp"

namespace {

using tdlib::net::source_address;

tdlib::net::SourceAddress of(const char* text) { return source_address(boost::asio::ip::make_address(text)); }

TEST(SourceAddress, CountsAnIpv4AddressAloneAndAnIpv6AddressByItsSlash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"::ffff:192.0.2.1", "192.0.2.1", true},  // mapped
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
        {"0.0.0.1", "::1", false},  // families never meet
    };
    // The last pair has the same numeric value, one, in both families, so equality must look at
    // the family and not just the number.
    for (const auto& c : cases) EXPECT_EQ(of(c.a) == of(c.b), c.same) << c.a << " / " << c.b;
}

TEST(SourceAddress, RawBytesAndTextAgree) {
    const std::uint8_t v4[] = {192, 0, 2, 9};
    EXPECT_EQ(source_address(v4), of("192.0.2.9"));
    // The mapped form is ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
    std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9};
    EXPECT_EQ(source_address(mapped), of("192.0.2.9"));
    EXPECT_EQ(of("192.0.2.9").to_string(), "192.0.2.9");
    EXPECT_EQ(of("2001:db8:1:2:3:4:5:6").to_string(), "2001:db8:1:2::/64");
}

}  // namespace

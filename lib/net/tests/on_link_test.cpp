#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "tdlib/net/on_link.hpp"

namespace {

using boost::asio::ip::make_address;
using tdlib::net::OnLinkTable;

TEST(OnLinkTable, SourcesOnAnAttachedNetworkCountByTheirFullAddress) {
    int loads = 0;
    OnLinkTable t(
        [&] {
            ++loads;
            return std::optional<std::vector<OnLinkTable::Route>>({{make_address("2001:db8:1:2::"), 64},
                                                                   {make_address("198.51.100.0"), 24}});
        },
        std::chrono::hours(1));
    struct Case {
        const char* a;
        bool on_link;
        const char* key;
    } cases[] = {
        {"2001:db8:1:2::7", true, "2001:db8:1:2::7"},
        {"2001:db8:1:3::7", false, "2001:db8:1:3::/64"},
        {"198.51.100.9", true, "198.51.100.9"},
        {"::ffff:198.51.100.9", true, "198.51.100.9"},
        {"203.0.113.1", false, "203.0.113.1"},
        {"::1", true, "::1"},  // loopback, whatever the table says
        {"127.0.0.5", true, "127.0.0.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.on_link(make_address(c.a)), c.on_link) << c.a;
        EXPECT_EQ(t.source_of(make_address(c.a)).to_string(), c.key) << c.a;
    }
    EXPECT_EQ(loads, 1);  // cached
}

TEST(OnLinkTable, ReadsTheKernelsRoutesWithoutGateways) {
    const auto routes = OnLinkTable::kernel_routes();
    ASSERT_TRUE(routes);
    // The local table routes 127.0.0.0/8 to lo with no gateway; a default route is never on-link.
    bool loopback = false;
    for (const auto& r : *routes) {
        EXPECT_NE(r.bits, 0u);
        if (r.net.is_v4() && r.net.to_v4() == boost::asio::ip::make_address_v4("127.0.0.0") && r.bits == 8) loopback = true;
    }
    EXPECT_TRUE(loopback);
}

}  // namespace

/*
 * Tests a table of attached networks: whether an address is on-link, the key it counts under, and
 * the prefix that holds it. The first two tests pass the table a loader with fixed routes, so
 * their answers do not depend on the machine. The last one reads the kernel's routes in a forked
 * child, which passes its findings back as an exit status for the parent to decode. Results are
 * compared as text, with the address printed on failure.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "tdlib/net/on_link.hpp"

namespace {

using boost::asio::ip::make_address;
using tdlib::net::OnLinkTable;
using tdlib::net::SourceAddress;

TEST(OnLinkTable, SourcesOnAnAttachedNetworkCountByTheirFullAddress) {
    int loads = 0;
    // The loader captures the counter by reference and the entry lives for an hour, far longer
    // than the test runs, so a second load could only mean the cache was bypassed.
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
        // The attached prefix decides the key for IPv6: 2001:db8:1:2::7 lies in the listed /64 and
        // keeps its full address, while 2001:db8:1:3::7 differs in the fourth group and falls back
        // to its /64. An IPv4 key is the full address either way.
        EXPECT_EQ(t.on_link(make_address(c.a)), c.on_link) << c.a;
        EXPECT_EQ(t.source_of(make_address(c.a)).to_string(), c.key) << c.a;
    }
    // Seven cases with two lookups each make fourteen queries from one load.
    EXPECT_EQ(loads, 1);  // cached
}

// The attached network a source is on, for counting a LAN as one: the most specific route to it
// without a gateway; nothing off-link. What one host's addresses there share: an IPv4 source's
// network, an on-link IPv6 source's /64 whatever its network's length (a host may take any
// address of its /64, and no more).
TEST(OnLinkTable, TheNetworkOfASourceIsItsMostSpecificAttachedPrefix) {
    OnLinkTable t([] {
        return std::optional<std::vector<OnLinkTable::Route>>({{make_address("198.51.0.0"), 16},
                                                               {make_address("198.51.100.0"), 24},
                                                               {make_address("2001:db8:1:2::"), 64},
                                                               {make_address("2001:db8:9::"), 48}});
    });
    const struct {
        const char* a;
        const char* net;     // none: off-link
        const char* shared;  // none: off-link
    } cases[] = {
        {"198.51.100.9", "198.51.100.0/24", "198.51.100.0/24"},
        {"::ffff:198.51.100.9", "198.51.100.0/24", "198.51.100.0/24"},
        {"198.51.7.1", "198.51.0.0/16", "198.51.0.0/16"},
        {"203.0.113.1", nullptr, nullptr},
        {"2001:db8:1:2::7", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
        {"2001:db8:9:5:1:2:3:4", "2001:db8:9::/48", "2001:db8:9:5::/64"},
        {"2001:db8:1:3::7", nullptr, nullptr},
        {"127.0.8.5", "127.0.0.0/8", "127.0.0.0/8"},
        {"::1", "::1", "::/64"},
    };
    auto text = [](const std::optional<SourceAddress>& k) { return k ? k->to_string() : std::string("none"); };
    for (const auto& c : cases) {
        EXPECT_EQ(text(t.network_of(make_address(c.a))), c.net ? c.net : "none") << c.a;
        // The two answers part where an IPv6 network is wider than a /64: 2001:db8:9:5:1:2:3:4 is
        // on the /48 but shares only 2001:db8:9:5::/64.
        EXPECT_EQ(text(t.shared_of(make_address(c.a))), c.shared ? c.shared : "none") << c.a;
    }
}

// In a network namespace of its own (a child process), with routes through a gateway and without
// one beside the loopback's: only those without are read.
TEST(OnLinkTable, ReadsTheKernelsRoutesWithoutGateways) {
    // The namespace change stays in the child, so the test process keeps its own network.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the test runner.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        const char* setup =
            "ip link set lo up && ip link add td0 type veth peer name td1 && ip link set td0 up && ip link set td1 up && "
            "ip addr add 10.77.0.1/24 dev td0 && ip -6 addr add fd77::1/64 dev td0 nodad && "
            "ip route add 198.51.100.0/24 via 10.77.0.2 && ip route add default via 10.77.0.2 && "
            "ip route add 203.0.113.0/24 dev td0 && ip -6 route add 2001:db8:77::/48 via fd77::2";
        if (std::system(setup) != 0) ::_exit(78);
        const auto routes = OnLinkTable::kernel_routes();
        // Status 2 shares no bit with 4, 8 or 16, so it shows up only in the parent's last check.
        if (!routes) ::_exit(2);
        auto has = [&](const char* net, unsigned bits) {
            return std::any_of(routes->begin(), routes->end(),
                               [&](const OnLinkTable::Route& r) { return r.net == make_address(net) && r.bits == bits; });
        };
        // A default route has a prefix length of zero, and the one set up here goes through a
        // gateway.
        const bool zero_bits = std::any_of(routes->begin(), routes->end(), [](const auto& r) { return r.bits == 0; });
        // Failures add up as bits: missing loopback and attached routes together give 4 + 8 = 12.
        // The largest sum, 28, stays below the skip codes 77 and 78.
        int bad = 0;
        if (!has("127.0.0.0", 8)) bad |= 4;
        if (!has("10.77.0.0", 24) || !has("203.0.113.0", 24) || !has("fd77::", 64)) bad |= 8;
        if (has("198.51.100.0", 24) || has("2001:db8:77::", 48) || zero_bits) bad |= 16;
        ::_exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The skip codes are handled before the bit checks, because 77 and 78 also contain the bits 4
    // and 8.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace here";
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "cannot set up routes in the namespace (no `ip` or no veth links)";
    EXPECT_NE(WEXITSTATUS(status) & 4, 4) << "the loopback's route was not read";
    EXPECT_NE(WEXITSTATUS(status) & 8, 8) << "a route without a gateway was not read";
    EXPECT_NE(WEXITSTATUS(status) & 16, 16) << "a route through a gateway was read as on-link";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

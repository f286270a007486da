/*
 * Checks which socket addresses are withheld from publishing, singly and as a list. One table
 * drives both: the loop tests each address and collects those expected to stay, and the list
 * filter must then return exactly these in their original order.
 */
#include <gtest/gtest.h>

#include "tdlib/p2p/publish_filter.hpp"

namespace tests_publish_filter_test {

using namespace tdlib::p2p;

namespace {

TEST(PublishFilter, WithholdsSharedLinkLocalAndBenchmarkingIpv4) {
    struct Case {
        const char* addr;
        bool withheld;
    } cases[] = {
        {"100.72.1.2:1", true},     {"169.254.3.4:1", true},    {"198.19.0.1:1", true},
        {"100.64.0.0:1", true},     {"100.127.255.255:1", true}, {"198.18.0.1:1", true},
        {"100.63.255.255:1", false}, {"100.128.0.0:1", false},   {"169.253.0.1:1", false},
        {"198.17.0.1:1", false},    {"198.20.0.1:1", false},    {"192.168.1.10:1", false},
        {"[fe80::1]:1", false},     {"[2001:db8::1]:1", false}, {"[::ffff:100.72.1.2]:1", false},
    };
    std::vector<SocketAddr> all, kept;
    for (const auto& c : cases) {
        const auto a = SocketAddr::parse(c.addr).value();
        EXPECT_EQ(is_withheld_from_publishing(a), c.withheld) << c.addr;
        all.push_back(a);
        if (!c.withheld) kept.push_back(a);
    }
    EXPECT_EQ(filter_published_addrs(all), kept);
    EXPECT_EQ(filter_published_addrs(kept), kept);
    EXPECT_TRUE(filter_published_addrs({}).empty());
}

}  // namespace

}  // namespace tests_publish_filter_test

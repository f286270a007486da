#pragma once
// Where a connection comes from, as limits per source count it: an IPv4 address (an IPv4-mapped
// IPv6 address counts as that IPv4 address), or the /64 an IPv6 address belongs to, since one
// host may hold a whole /64. The port never counts.
#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tdlib::net {

struct SourceAddress {
    bool v6 = false;
    // The IPv4 address in the first four bytes, or the IPv6 /64.
    std::array<std::uint8_t, 8> prefix{};

    friend auto operator<=>(const SourceAddress&, const SourceAddress&) = default;

    // "192.0.2.7" or "2001:db8:1:2::/64", for logs.
    std::string to_string() const {
        if (!v6) return boost::asio::ip::address_v4({prefix[0], prefix[1], prefix[2], prefix[3]}).to_string();
        boost::asio::ip::address_v6::bytes_type b{};
        std::copy(prefix.begin(), prefix.end(), b.begin());
        return boost::asio::ip::address_v6(b).to_string() + "/64";
    }
};

inline SourceAddress source_address(const boost::asio::ip::address& a) {
    SourceAddress s;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return source_address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), s.prefix.begin());
        return s;
    }
    const auto b = a.to_v6().to_bytes();
    s.v6 = true;
    std::copy_n(b.begin(), s.prefix.size(), s.prefix.begin());
    return s;
}

// From raw address bytes: 4 for IPv4, 16 for IPv6; anything else counts as the unspecified IPv4 address.
inline SourceAddress source_address(std::span<const std::uint8_t> ip) {
    if (ip.size() == 4) return source_address(boost::asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]}));
    if (ip.size() != 16) return {};
    boost::asio::ip::address_v6::bytes_type b{};
    std::copy(ip.begin(), ip.end(), b.begin());
    return source_address(boost::asio::ip::address_v6(b));
}

}  // namespace tdlib::net

#pragma once
// Where a connection comes from, as limits per source count it. A source on a network this machine
// is directly attached to counts by its full address, so every device of the user's own LAN is its
// own source. Off-link, an IPv4 address counts alone (an IPv4-mapped IPv6 address counts as that
// IPv4 address) and an IPv6 address by its /64, since one host may hold a whole /64; the /56 and
// /48 around it are the wider keys an off-link IPv6 source is also counted by. The port never counts.
#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tdlib::net {

// How many times one source's share an off-link IPv6 source's /56 and /48 may hold and use.
inline constexpr std::size_t share_of_56 = 2;
inline constexpr std::size_t share_of_48 = 4;

struct SourceAddress {
    bool v6 = false;
    // How many leading bits of `prefix` count: 32 for IPv4; 64 for an off-link IPv6 source, 128 for
    // an on-link one; 56 or 48 for the wider keys. Bits past it are zero.
    std::uint8_t bits = 32;
    // The IPv4 address in the first four bytes, or the IPv6 prefix.
    std::array<std::uint8_t, 16> prefix{};

    friend auto operator<=>(const SourceAddress&, const SourceAddress&) = default;

    // The same source cut to `width` bits (only narrowing); none otherwise.
    std::optional<SourceAddress> wider(unsigned width) const {
        if (width >= bits) return std::nullopt;
        SourceAddress w = *this;
        w.bits = static_cast<std::uint8_t>(width);
        for (unsigned i = 0; i < w.prefix.size(); ++i) {
            const unsigned from = i * 8;
            if (from >= width) w.prefix[i] = 0;
            else if (width - from < 8) w.prefix[i] &= static_cast<std::uint8_t>(0xff00u >> (width - from));
        }
        return w;
    }

    // "192.0.2.7", "2001:db8:1:2::5" (on-link), "2001:db8:1:2::/64" or a network "192.0.2.0/24", for logs.
    std::string to_string() const {
        if (!v6) {
            auto text = boost::asio::ip::address_v4({prefix[0], prefix[1], prefix[2], prefix[3]}).to_string();
            return bits < 32 ? text + "/" + std::to_string(bits) : text;
        }
        boost::asio::ip::address_v6::bytes_type b{};
        std::copy(prefix.begin(), prefix.end(), b.begin());
        auto text = boost::asio::ip::address_v6(b).to_string();
        if (bits < 128) text += "/" + std::to_string(bits);
        return text;
    }
};

// The wider keys a source is also counted by: an off-link IPv6 source's (its /64's) /56 and /48;
// none for an IPv4 source, an on-link one, or a key already wider.
struct WiderKeys {
    SourceAddress within56, within48;
};
inline std::optional<WiderKeys> wider_keys(const SourceAddress& s) {
    if (!s.v6 || s.bits != 64) return std::nullopt;
    return WiderKeys{*s.wider(56), *s.wider(48)};
}

// The source as counted off-link (IPv6 by its /64). `on_link` keeps an IPv6 address whole.
inline SourceAddress source_address(const boost::asio::ip::address& a, bool on_link = false) {
    SourceAddress s;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return source_address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), s.prefix.begin());
        return s;
    }
    const auto b = a.to_v6().to_bytes();
    s.v6 = true;
    s.bits = on_link ? 128 : 64;
    std::copy_n(b.begin(), s.bits / 8, s.prefix.begin());
    return s;
}

// From raw address bytes: 4 for IPv4, 16 for IPv6; anything else counts as the unspecified IPv4 address.
inline SourceAddress source_address(std::span<const std::uint8_t> ip, bool on_link = false) {
    if (ip.size() == 4) return source_address(boost::asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]}));
    if (ip.size() != 16) return {};
    boost::asio::ip::address_v6::bytes_type b{};
    std::copy(ip.begin(), ip.end(), b.begin());
    return source_address(boost::asio::ip::address_v6(b), on_link);
}

}  // namespace tdlib::net

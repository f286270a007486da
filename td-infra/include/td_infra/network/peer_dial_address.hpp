#pragma once
// The address a peer is dialled by: its endpoint id (an Ed25519 public key) and the set of
// transport addresses known for it. Two forms: the compact bytes (stored addresses, pairing
// messages) and the JSON text (the rendezvous service).

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td_infra/network/compact.hpp"
#include "tdlib/json/value.hpp"

namespace tdlib::p2p {
struct DialAddress;
}  // namespace tdlib::p2p

namespace td_infra::network {

// An Ed25519 public key naming a peer's endpoint. Text form: 64 lowercase hexadecimal digits.
struct EndpointId {
    std::array<std::uint8_t, 32> bytes{};

    std::string to_hex() const;
    // Whether the bytes are a valid Ed25519 public key (see the implementation for how strict).
    bool is_valid_key() const;
    friend auto operator<=>(const EndpointId&, const EndpointId&) = default;
};

// A relay server's URL, kept in its parsed, serialised form.
struct RelayUrl {
    std::string href;

    static std::expected<RelayUrl, std::string> parse(std::string_view text);
    friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
};

// An IP socket address. The IPv6 scope id travels only in the JSON text; the compact form drops
// it (and a decoder sets it to 0). Orders IPv4 first, then by address bytes, then by port.
struct SocketAddress {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes, the rest stay 0
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;

    static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
    static SocketAddress v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port, std::uint32_t scope_id = 0);
    // "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80".
    static std::expected<SocketAddress, std::string> parse(std::string_view text);
    std::string to_string() const;
    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// The small form of a custom address's data.
struct CustomInlineData {
    std::uint8_t size = 0;
    std::array<std::uint8_t, 30> data{};
    friend auto operator<=>(const CustomInlineData&, const CustomInlineData&) = default;
};

// An address of another transport kind, kept as received.
struct CustomAddress {
    using Inline = CustomInlineData;
    using Heap = std::vector<std::uint8_t>;

    std::uint64_t id = 0;
    std::variant<Inline, Heap> data;
    friend auto operator<=>(const CustomAddress&, const CustomAddress&) = default;
};

// Variant order is the wire index and the set order: relays, then IP addresses, then custom ones.
using TransportAddress = std::variant<RelayUrl, SocketAddress, CustomAddress>;

struct PeerDialAddress {
    EndpointId id;
    std::set<TransportAddress> addrs;
    friend bool operator==(const PeerDialAddress&, const PeerDialAddress&) = default;
};

// A socket address in the compact form: the family's index (0 IPv4, 1 IPv6), the 4 or 16 address
// bytes, the port. The scope id is not written; a read sets it to 0.
void write(compact::Writer& w, const SocketAddress& addr);
compact::Result<SocketAddress> read_socket_address(compact::Reader& r);

// Compact form: the 32 id bytes, the address count, each address as its index and fields.
void write(compact::Writer& w, const PeerDialAddress& addr);
compact::Result<PeerDialAddress> read_peer_dial_address(compact::Reader& r);
compact::Bytes encode(const PeerDialAddress& addr);
// Reads one address from the front of `bytes`; bytes after it are ignored.
compact::Result<PeerDialAddress> decode_peer_dial_address(compact::ByteView bytes);

// JSON form, compact: {"id":"<hex>","addrs":[{"Relay":"..."},{"Ip":"..."},{"Custom":{...}}]},
// addresses in set order. Reading accepts the id as hexadecimal or base32, skips unknown keys
// and rejects repeated ones.
tdlib::json::Result<std::string> to_json(const PeerDialAddress& addr);
tdlib::json::Result<PeerDialAddress> peer_dial_address_from_json(std::string_view text);

// The endpoint's own form of an address and back. A relay URL that does not parse is left out
// (the endpoint only reports URLs it could use); custom addresses have no endpoint form.
PeerDialAddress to_peer_dial_address(const tdlib::p2p::DialAddress& address);
tdlib::p2p::DialAddress to_dial_address(const PeerDialAddress& address);

}  // namespace td_infra::network

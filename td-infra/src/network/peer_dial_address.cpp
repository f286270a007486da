/*
 * Converts a peer's dial address, a public key with a collection of transport addresses, between
 * compact bytes, JSON text and the p2p library's own DialAddress. The two readers check the key
 * and parse relay URLs again, and they stop at the first error. Both number the kinds of address
 * alike, so the order of alternatives is shared between the variant, the enumeration and the name
 * tables. The forms do not carry the same things: an IPv6 scope id survives in JSON but not in
 * compact bytes, and custom addresses have no place in a DialAddress.
 */
#include "td_infra/network/peer_dial_address.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "tdlib/crypto/crypto.hpp"
#include "tdlib/json/record.hpp"
#include "tdlib/p2p/types.hpp"
#include "tdlib/text/encoding.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/url.hpp"

namespace td_infra::network {

namespace json = tdlib::json;
using compact::DecodeError;

// ---- endpoint id -----------------------------------------------------------------------------

std::string EndpointId::to_hex() const { return tdlib::text::hex_encode(bytes); }

// libsodium's point check is stricter than "decompresses to a curve point": it also refuses
// non-canonical encodings and points of small order. No key derived from a secret is either, so
// the stricter check turns away nothing a real peer could present.
bool EndpointId::is_valid_key() const { return tdlib::crypto::ed25519_public_key_is_valid(bytes); }

// ---- relay URL -------------------------------------------------------------------------------

std::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text) {
    auto url = tdlib::url::Url::parse(text);
    if (!url) return std::unexpected(url.error().to_string());
    // Keeps the parser's href and not the text passed in, so the stored spelling may differ from
    // the input.
    return RelayUrl{url->href()};
}

// ---- socket address --------------------------------------------------------------------------

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    SocketAddress a;
    // Fills the first four of the sixteen bytes, which is where to_string and the compact writer
    // look for an IPv4 address.
    std::copy(ip.begin(), ip.end(), a.ip.begin());
    a.port = port;
    return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port, std::uint32_t scope_id) {
    return SocketAddress{true, ip, port, scope_id};
}

namespace {

// RFC 5952: lowercase groups without leading zeros, the longest run of two or more zero groups
// (the first on a tie) as "::", and IPv4-mapped addresses with a dotted tail.
std::string ipv6_text(const std::array<std::uint8_t, 16>& ip) {
    std::array<unsigned, 8> w{};
    // Joins byte pairs, high byte first: 0x20 and 0x01 become 0x2001.
    for (std::size_t i = 0; i < 8; ++i) w[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
    if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff)
        return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
    // 8 means no run was found. The printing loop stops before index 8, so it then writes no "::".
    std::size_t best = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && w[j] == 0) ++j;
        // The strict comparison keeps the first of two equal runs. In 2001:db8:0:0:1:0:0:1 there
        // are runs of two at groups 2 and 5; group 2 wins and the text is "2001:db8::1:0:0:1". A
        // lone zero group does not qualify and is printed as "0".
        if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
        i = j;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own ++i finishes the skip: with a run of two at group 2, i becomes 3 here
            // and 4 on the next pass.
            i += best_len - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", w[i]);
    }
    return out;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view s) {
    std::uint32_t v = 0;
    // Ten digits are enough for the largest value, 4294967295. Longer text is refused even if the
    // extra digits are leading zeros.
    if (s.empty() || s.size() > 10) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports overflow, as for 4294967296, through ec. It also stops quietly at the
    // first character that is not a digit, so without the end check "12x" would pass as 12.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    // Empty text gets through this loop and is refused by parse_decimal_u32.
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    auto v = parse_decimal_u32(s);
    // 65535 is accepted and 65536 is not. Leading zeros are allowed, so "00080" is port 80.
    if (!v || *v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

}  // namespace

std::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
    const auto invalid = [&] { return std::unexpected(fmt::format("invalid socket address syntax: \"{}\"", text)); };
    std::string host;
    std::string_view port_text;
    std::uint32_t scope = 0;
    // The opening bracket alone picks the family. An IPv6 address without brackets, such as
    // "::1:80", takes the IPv4 branch, is split at its last colon and then fails in inet_pton.
    const bool v6 = text.starts_with('[');
    if (v6) {
        const auto close = text.find(']');
        // The size test comes before text[close + 1] is read, so "[::1]" without a port is refused
        // and not read past its end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid();
        std::string_view inside = text.substr(1, close - 1);
        // Scope ids must be numbers: "[fe80::1%3]:443" gives scope 3 and host "fe80::1", while
        // "%eth0" or a bare "%" is invalid.
        if (const auto pct = inside.find('%'); pct != std::string_view::npos) {
            std::string_view scope_text = inside.substr(pct + 1);
            for (char c : scope_text)
                if (c < '0' || c > '9') return invalid();
            auto s = parse_decimal_u32(scope_text);
            if (!s) return invalid();
            scope = *s;
            inside = inside.substr(0, pct);
        }
        host = std::string(inside);
        // close + 2 is at most the text's length, so substr cannot throw. For "[::1]:" it yields
        // empty text, which parse_port refuses.
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return invalid();
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    auto port = parse_port(port_text);
    if (!port) return invalid();
    SocketAddress out;
    out.is_v6 = v6;
    out.port = *port;
    out.scope_id = scope;
    // Writes 16 or 4 bytes in network order, the layout the rest of the code expects. A return of
    // 0 means bad text and -1 an unknown family, hence the comparison with 1.
    if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), out.ip.data()) != 1) return invalid();
    return out;
}

std::string SocketAddress::to_string() const {
    if (!is_v6) return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
    // A scope of 0 counts as none and is left out, so "[fe80::1%0]:80" is written back without it.
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", ipv6_text(ip), scope_id, port);
    return fmt::format("[{}]:{}", ipv6_text(ip), port);
}

// ---- compact form ----------------------------------------------------------------------------

namespace {

// These values must follow the order of alternatives in TransportAddress: write_address stores the
// variant's index() and the readers switch on these names. Reordering one without the other would
// make stored addresses decode as another kind.
enum TransportIndex : std::uint32_t { kRelay = 0, kIp = 1, kCustom = 2 };

}  // namespace

void write(compact::Writer& w, const SocketAddress& addr) {
    // The tag is 0 for IPv4 and 1 for IPv6, and it also tells the reader whether 4 or 16 address
    // bytes follow. The scope id is not written, so it is lost in this form.
    w.variant(addr.is_v6 ? 1 : 0);
    w.raw(compact::ByteView(addr.ip).first(addr.is_v6 ? 16 : 4));
    w.u16(addr.port);
}

// Propagates a failed read out of the enclosing function.
#define TD_COMPACT_TRY(var, expr)                                   \
    auto var##_r = (expr);                                          \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

compact::Result<SocketAddress> read_socket_address(compact::Reader& r) {
    // The macro expands to several statements and declares both family and family_r in this scope.
    // It therefore cannot be the body of an if without braces, and the switch cases below that use
    // it need their own blocks.
    TD_COMPACT_TRY(family, r.variant(2, "SocketAddr"));
    SocketAddress out;
    out.is_v6 = family == 1;
    TD_COMPACT_TRY(ip, r.raw(out.is_v6 ? 16 : 4));
    std::copy(ip.begin(), ip.end(), out.ip.begin());
    TD_COMPACT_TRY(port, r.u16());
    out.port = port;
    return out;
}

namespace {

void write_address(compact::Writer& w, const TransportAddress& a) {
    w.variant(static_cast<std::uint32_t>(a.index()));
    if (const auto* relay = std::get_if<RelayUrl>(&a)) {
        w.text(relay->href);
    } else if (const auto* ip = std::get_if<SocketAddress>(&a)) {
        write(w, *ip);
    } else {
        const auto& custom = std::get<CustomAddress>(a);
        w.u64(custom.id);
        // A second tag, for the kind of data: 0 is Inline and 1 is Heap, as read_address expects.
        w.variant(static_cast<std::uint32_t>(custom.data.index()));
        if (const auto* in = std::get_if<CustomAddress::Inline>(&custom.data)) {
            w.u8(in->size);
            // The whole array goes out whatever size says, because the reader takes 30 bytes
            // regardless of it.
            w.raw(in->data);
        } else {
            w.byte_string(std::get<CustomAddress::Heap>(custom.data));
        }
    }
}

compact::Result<TransportAddress> read_address(compact::Reader& r) {
    TD_COMPACT_TRY(index, r.variant(3, "TransportAddr"));
    switch (index) {
        case kRelay: {
            TD_COMPACT_TRY(text, r.text());
            // Parsed again on reading, so bytes that hold an unusable URL fail here and do not
            // become an address.
            auto url = RelayUrl::parse(text);
            if (!url) return std::unexpected(DecodeError{DecodeError::Kind::InvalidUrl, 0, url.error()});
            return *url;
        }
        case kIp: {
            TD_COMPACT_TRY(addr, read_socket_address(r));
            return addr;
        }
        // Stands for kCustom. Being the default, it also gives the function a return on each path
        // through the switch.
        default: {
            CustomAddress custom;
            TD_COMPACT_TRY(id, r.u64());
            custom.id = id;
            TD_COMPACT_TRY(kind, r.variant(2, "CustomAddrData"));
            if (kind == 0) {
                CustomAddress::Inline in;
                TD_COMPACT_TRY(size, r.u8());
                TD_COMPACT_TRY(data, r.array<30>());
                in.size = size;  // not checked against 30: kept as received
                in.data = data;
                custom.data = in;
            } else {
                TD_COMPACT_TRY(data, r.byte_string());
                custom.data = std::move(data);
            }
            return custom;
        }
    }
}

}  // namespace

void write(compact::Writer& w, const PeerDialAddress& addr) {
    // The key goes out as 32 raw bytes without a length, followed by the number of addresses and
    // the addresses themselves. read_peer_dial_address must keep to this order.
    w.raw(addr.id.bytes);
    w.length(addr.addrs.size());
    for (const auto& a : addr.addrs) write_address(w, a);
}

compact::Result<PeerDialAddress> read_peer_dial_address(compact::Reader& r) {
    PeerDialAddress out;
    TD_COMPACT_TRY(id, r.array<32>());
    out.id.bytes = id;
    // Checked before the addresses, so a bad key fails without the rest being read.
    if (!out.id.is_valid_key()) return std::unexpected(DecodeError{DecodeError::Kind::InvalidEndpointId});
    TD_COMPACT_TRY(count, r.length());
    // count comes from the input, so no memory is reserved from it. The first read that fails ends
    // the loop and discards what was gathered.
    for (std::uint64_t i = 0; i < count; ++i) {
        TD_COMPACT_TRY(a, read_address(r));
        out.addrs.insert(std::move(a));  // an entry equal to one already read collapses into it
    }
    return out;
}

#undef TD_COMPACT_TRY

compact::Bytes encode(const PeerDialAddress& addr) {
    compact::Writer w;
    write(w, addr);
    return std::move(w).take();
}

compact::Result<PeerDialAddress> decode_peer_dial_address(compact::ByteView bytes) {
    compact::Reader r(bytes);
    return read_peer_dial_address(r);
}

// ---- JSON form -------------------------------------------------------------------------------

namespace {

json::Json address_json(const TransportAddress& a) {
    json::Json out = json::Json::object();
    if (const auto* relay = std::get_if<RelayUrl>(&a)) {
        out["Relay"] = relay->href;
    } else if (const auto* ip = std::get_if<SocketAddress>(&a)) {
        out["Ip"] = ip->to_string();
    } else {
        const auto& custom = std::get<CustomAddress>(a);
        json::Json data = json::Json::object();
        if (const auto* in = std::get_if<CustomAddress::Inline>(&custom.data)) {
            json::Json inline_json = json::Json::object();
            // The two parts stay separate members, as in the compact form, so a size that does not
            // fit the array still survives a round trip.
            inline_json["size"] = in->size;
            inline_json["data"] = in->data;
            data["Inline"] = std::move(inline_json);
        } else {
            data["Heap"] = std::get<CustomAddress::Heap>(custom.data);
        }
        json::Json c = json::Json::object();
        c["id"] = custom.id;
        c["data"] = std::move(data);
        out["Custom"] = std::move(c);
    }
    return out;
}

// The members named in `names` of an object: unknown members are skipped, a named one given
// twice fails, and every named one is required.
template <std::size_t N>
json::Result<std::array<const json::Value*, N>> members(const json::Value& v, const std::array<std::string_view, N>& names,
                                                        std::string_view expected) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, expected));
    // One slot per name, in the order of names: with {"id", "data"}, slot 0 is the id and slot 1
    // the data. The pointers lead into v, which must outlive the result.
    std::array<const json::Value*, N> found{};
    for (const auto& m : v.members()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (m.key != names[i]) continue;
            if (found[i]) return std::unexpected(json::duplicate_field(names[i], m.key_position));
            found[i] = &m.value;
        }
    }
    // If several are missing, the error names the first one in the order of names.
    for (std::size_t i = 0; i < N; ++i)
        if (!found[i]) return std::unexpected(json::missing_field(names[i], v.end_position()));
    return found;
}

// An enumeration written as an object with the variant's name as its single key.
json::Result<std::pair<std::size_t, const json::Value*>> tagged(const json::Value& v,
                                                                std::span<const std::string_view> variants,
                                                                std::string_view expected) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, expected));
    // Neither an empty object nor one with two variants, such as both "Relay" and "Ip", says which
    // is meant.
    if (v.members().size() != 1) return std::unexpected(json::invalid_length(v.members().size(), v.position(), expected));
    const auto& m = v.members().front();
    // The index returned is the position in variants, so callers must list the names in the order
    // of the numbers they compare it with.
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (m.key == variants[i]) return std::pair{i, &m.value};
    return std::unexpected(json::unknown_variant(m.key, m.key_position, variants));
}

json::Result<EndpointId> read_endpoint_id(const json::Value& v) {
    constexpr std::string_view expected = "an Ed25519 public key as 64 hexadecimal digits or 52 base32 characters";
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, expected));
    const std::string& s = v.as_string();
    std::optional<tdlib::text::Bytes> bytes;
    // The length picks the encoding. 32 bytes are 256 bits: 64 hexadecimal digits at 4 bits each,
    // or 52 base32 characters at 5 bits, which leaves 4 bits over.
    if (s.size() == 64) {
        if (auto hex = tdlib::text::hex_decode(s)) bytes = std::move(*hex);
    } else {
        std::string upper = s;  // base32 letters may come in either case
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (auto b32 = tdlib::text::base32_decode(upper)) bytes = std::move(*b32);
    }
    // Catches both a failed decode and a wrong length. The copy below relies on it, since the key
    // array holds 32 bytes.
    if (!bytes || bytes->size() != 32) return std::unexpected(json::invalid_value(v, expected));
    EndpointId id;
    std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
    if (!id.is_valid_key()) return std::unexpected(json::invalid_value(v, expected));
    return id;
}

json::Result<CustomAddress> read_custom(const json::Value& v) {
    auto fields = members<2>(v, {"id", "data"}, "struct CustomAddr");
    if (!fields) return std::unexpected(std::move(fields.error()));
    CustomAddress out;
    auto id = json::decode<std::uint64_t>(*(*fields)[0]);
    if (!id) return std::unexpected(std::move(id.error()));
    out.id = *id;
    // The same order as the tag in the compact form: Inline is 0 and Heap is 1, which is the value
    // tested below.
    static constexpr std::array<std::string_view, 2> kinds{"Inline", "Heap"};
    auto data = tagged(*(*fields)[1], kinds, "enum CustomAddrData");
    if (!data) return std::unexpected(std::move(data.error()));
    if (data->first == 1) {
        auto heap = json::decode<std::vector<std::uint8_t>>(*data->second);
        if (!heap) return std::unexpected(std::move(heap.error()));
        out.data = std::move(*heap);
        return out;
    }
    auto in_fields = members<2>(*data->second, {"size", "data"}, "struct Inline");
    if (!in_fields) return std::unexpected(std::move(in_fields.error()));
    CustomAddress::Inline in;
    auto size = json::decode<std::uint8_t>(*(*in_fields)[0]);
    if (!size) return std::unexpected(std::move(size.error()));
    in.size = *size;
    auto bytes = json::decode<std::vector<std::uint8_t>>(*(*in_fields)[1]);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Decoded into a vector first, so that a wrong length can be reported with its position and
    // the copy into the fixed array cannot overrun.
    if (bytes->size() != 30)
        return std::unexpected(json::invalid_length(bytes->size(), (*in_fields)[1]->position(), "an array of length 30"));
    std::copy(bytes->begin(), bytes->end(), in.data.begin());
    out.data = in;
    return out;
}

json::Result<TransportAddress> read_address(const json::Value& v) {
    // Listed in the order of TransportIndex, because the switch below compares the found position
    // with those values.
    static constexpr std::array<std::string_view, 3> variants{"Relay", "Ip", "Custom"};
    auto t = tagged(v, variants, "enum TransportAddr");
    if (!t) return std::unexpected(std::move(t.error()));
    const json::Value& body = *t->second;
    switch (t->first) {
        case kRelay: {
            if (!body.is_string()) return std::unexpected(json::invalid_type(body, "a relay URL"));
            auto url = RelayUrl::parse(body.as_string());
            // The URL parser knows nothing of the JSON around it, so the position of the value is
            // added here.
            if (!url) return std::unexpected(json::Error::at(fmt::format("invalid relay URL: {}", url.error()), body.position()));
            return *url;
        }
        case kIp: {
            if (!body.is_string()) return std::unexpected(json::invalid_type(body, "a socket address"));
            auto addr = SocketAddress::parse(body.as_string());
            if (!addr) return std::unexpected(json::Error::at(addr.error(), body.position()));
            return *addr;
        }
        default: {
            auto custom = read_custom(body);
            if (!custom) return std::unexpected(std::move(custom.error()));
            return *custom;
        }
    }
}

}  // namespace

json::Result<std::string> to_json(const PeerDialAddress& addr) {
    json::Json out = json::Json::object();
    out["id"] = addr.id.to_hex();
    json::Json list = json::Json::array();
    // Addresses come out in the iteration order of addrs.
    for (const auto& a : addr.addrs) list.push_back(address_json(a));
    out["addrs"] = std::move(list);
    return json::dump_compact(out);
}

json::Result<PeerDialAddress> peer_dial_address_from_json(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    // fields holds pointers into v, so v has to stay alive until the last of them has been read.
    // Unknown members are skipped, which lets text with additional members still be read.
    auto fields = members<2>(*v, {"id", "addrs"}, "struct PeerDialAddress");
    if (!fields) return std::unexpected(std::move(fields.error()));
    PeerDialAddress out;
    auto id = read_endpoint_id(*(*fields)[0]);
    if (!id) return std::unexpected(std::move(id.error()));
    out.id = *id;
    const json::Value& list = *(*fields)[1];
    if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
    for (const auto& e : list.elements()) {
        auto a = read_address(e);
        if (!a) return std::unexpected(std::move(a.error()));
        // As in the compact reader, repeated entries collapse, so the result may hold fewer
        // addresses than the list.
        out.addrs.insert(std::move(*a));
    }
    return out;
}

// ---- the endpoint's form ----------------------------------------------------------------------

PeerDialAddress to_peer_dial_address(const tdlib::p2p::DialAddress& address) {
    PeerDialAddress out;
    out.id.bytes = address.id.bytes;
    for (const auto& url : address.relay_urls) {
        // A relay URL that does not parse is left out and the other addresses are kept; this
        // conversion has no way to report an error.
        if (auto relay = RelayUrl::parse(url)) out.addrs.insert(std::move(*relay));
    }
    for (const auto& direct : address.direct) {
        if (direct.family == tdlib::p2p::SocketAddr::Family::V6) {
            out.addrs.insert(SocketAddress::v6(direct.ip, direct.port));
        } else {
            // An IPv4 address sits in the first four bytes of direct.ip, the same layout as in
            // SocketAddress.
            out.addrs.insert(SocketAddress::v4({direct.ip[0], direct.ip[1], direct.ip[2], direct.ip[3]}, direct.port));
        }
    }
    return out;
}

tdlib::p2p::DialAddress to_dial_address(const PeerDialAddress& address) {
    tdlib::p2p::DialAddress out;
    out.id.bytes = address.id.bytes;
    // Custom addresses match neither branch and are dropped, and the scope id of an IPv6 address
    // is not passed on. Converting there and back can therefore lose both.
    for (const auto& a : address.addrs) {
        if (const auto* relay = std::get_if<RelayUrl>(&a)) {
            out.relay_urls.push_back(relay->href);
        } else if (const auto* ip = std::get_if<SocketAddress>(&a)) {
            out.direct.push_back(ip->is_v6 ? tdlib::p2p::SocketAddr::v6(ip->ip, ip->port)
                                           : tdlib::p2p::SocketAddr::v4({ip->ip[0], ip->ip[1], ip->ip[2], ip->ip[3]}, ip->port));
        }
    }
    return out;
}

}  // namespace td_infra::network

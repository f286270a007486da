/*
 * Pins the binary and JSON forms of a peer's dial address, the text form of socket addresses, and
 * storage of the binary form in the database. One sample holding each kind of transport address
 * runs through most tests: it is encoded, compared with literal bytes or text, and decoded again.
 * Addresses live in a set, so output follows set order whatever the insertion order, and equal
 * entries merge. Other tests feed malformed input and compare the exact error.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/network/peer_dial_address.hpp"
#include "tdlib/text/encoding.hpp"

namespace network_peer_dial_address_test {

using namespace td_infra::network;
using compact::Bytes;
using Kind = compact::DecodeError::Kind;

namespace {

// A real Ed25519 public key (the first key of the Ed25519 paper's test vectors).
const std::string kKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The decoders check that the id is a valid public key, so arbitrary bytes would not do here.
EndpointId key() {
    EndpointId id;
    auto b = tdlib::text::hex_decode(kKeyHex).value();
    std::copy(b.begin(), b.end(), id.bytes.begin());
    return id;
}

Bytes key_bytes() { return tdlib::text::hex_decode(kKeyHex).value(); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes ascii(std::string_view s) { return {s.begin(), s.end()}; }

// Borrows the socket address parser by adding brackets and a port, then keeps just the 16 address
// bytes. Text that does not parse makes value() throw.
std::array<std::uint8_t, 16> v6(std::string_view text) {
    return SocketAddress::parse("[" + std::string(text) + "]:1").value().ip;
}

// One of every kind of transport address, given out of set order.
PeerDialAddress every_kind() {
    PeerDialAddress a{key(), {}};
    // Inline data has a fixed room of 30 bytes, and the size of 7 is kept beside it.
    CustomAddress::Inline in{7, {}};
    in.data[0] = 0xAA;
    a.addrs.insert(CustomAddress{5, CustomAddress::Heap{1, 2}});
    a.addrs.insert(CustomAddress{5, in});
    a.addrs.insert(SocketAddress::v6(v6("2001:db8::1"), 443));
    a.addrs.insert(SocketAddress::v4({10, 0, 0, 2}, 80));
    a.addrs.insert(SocketAddress::v4({10, 0, 0, 1}, 51234));
    a.addrs.insert(RelayUrl::parse("https://relay.example").value());
    return a;
}

}  // namespace

TEST(PeerDialAddress, CompactFormBytes) {
    PeerDialAddress empty{key(), {}};
    // The key comes first without a length, followed by the number of addresses.
    EXPECT_EQ(encode(empty), cat({key_bytes(), {0x00}}));

    // One relay and one IPv4 address: the example layout.
    PeerDialAddress two{key(), {RelayUrl::parse("https://r.example/").value(), SocketAddress::v4({1, 2, 3, 4}, 443)}};
    // After the key come the count 2, then tag 0 for a relay with its text length 18, then tag 1
    // for an IP address, 0 for IPv4, four octets and the port as a varint: 443 becomes 0xBB 0x03.
    const Bytes two_bytes =
        cat({key_bytes(), {0x02, 0x00, 18}, ascii("https://r.example/"), {0x01, 0x00, 1, 2, 3, 4, 0xBB, 0x03}});
    EXPECT_EQ(encode(two), two_bytes);
    EXPECT_EQ(decode_peer_dial_address(two_bytes), two);

    // Every kind, written in set order: relay, IPv4 by address, IPv6, custom inline, custom heap.
    Bytes inline_data(30, 0);
    // All 30 bytes are written although the size says 7, whereas heap data is written with its
    // real length.
    inline_data[0] = 0xAA;
    const Bytes all = cat({key_bytes(),
                           {0x06, 0x00, 22},
                           ascii("https://relay.example/"),
                           {0x01, 0x00, 10, 0, 0, 1, 0xA2, 0x90, 0x03},
                           {0x01, 0x00, 10, 0, 0, 2, 0x50},
                           {0x01, 0x01},
                           {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
                           {0xBB, 0x03},
                           {0x02, 0x05, 0x00, 0x07},
                           inline_data,
                           {0x02, 0x05, 0x01, 0x02, 1, 2}});
    EXPECT_EQ(encode(every_kind()), all);
    EXPECT_EQ(decode_peer_dial_address(all), every_kind());
}

TEST(PeerDialAddress, DecodingIsLenientOnlyWhereAllowed) {
    const Bytes full = encode(every_kind());
    // Cut anywhere, it fails with the end-of-buffer error; extra bytes after it are ignored.
    for (std::size_t n = 0; n < full.size(); ++n) {
        // The count and lengths stand before what they describe, so a shortened input is seen as
        // incomplete, and a cut inside the key or the URL is not reported as a bad key or URL.
        auto r = decode_peer_dial_address(compact::ByteView(full).first(n));
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error().kind, Kind::UnexpectedEnd) << n;
    }
    EXPECT_EQ(decode_peer_dial_address(cat({full, {0xFF, 0x00, 0x13}})), every_kind());

    // Any order is read; equal entries collapse.
    const Bytes ip = {0x01, 0x00, 1, 2, 3, 4, 0x50};
    const Bytes relay = cat({{0x00, 10}, ascii("http://a/b")});
    // Three entries are declared and two remain. Encoding writes the new count and puts the relay
    // first, so decoding and encoding again need not give back the same bytes.
    auto twice = decode_peer_dial_address(cat({key_bytes(), {0x03}, ip, relay, ip})).value();
    EXPECT_EQ(twice.addrs.size(), 2u);
    EXPECT_EQ(encode(twice), cat({key_bytes(), {0x02}, relay, ip}));

    // A relay text is kept in its parsed form, so spellings of one URL collapse too.
    auto spelled = decode_peer_dial_address(
        cat({key_bytes(), {0x02, 0x00, 17}, ascii("HTTPS://R.example"), {0x00, 18}, ascii("https://r.example/")}));
    EXPECT_EQ(spelled.value().addrs.size(), 1u);

    // The compact form carries no scope id: it reads back as 0.
    PeerDialAddress scoped{key(), {SocketAddress::v6(v6("fe80::1"), 9, 3)}};
    // Scope 3 goes in and 0 comes out, whereas the text form of a socket address does keep a
    // scope.
    auto back = decode_peer_dial_address(encode(scoped)).value();
    EXPECT_EQ(std::get<SocketAddress>(*back.addrs.begin()).scope_id, 0u);
}

TEST(PeerDialAddress, MalformedBlobsFail) {
    Bytes ff(32, 0xFF);
    Bytes small_order(32, 0);
    small_order[0] = 1;  // the neutral point: on the curve, but no key
    // The rows are well formed up to one bad field, so the expected error names that field. In
    // 0x01, 0x01, 0x02 after the key, the count is 1, the kind is IP, and 2 is neither IPv4 nor
    // IPv6. In the port row, 0xFF 0xFF 0x04 decodes to 81919, above 65535.
    const struct {
        Bytes bytes;
        Kind kind;
        std::string text;
    } cases[] = {
        {cat({key_bytes(), {0x01, 0x03}}), Kind::InvalidVariant, "invalid variant index 3 of TransportAddr"},
        {cat({key_bytes(), {0x01, 0x01, 0x02}}), Kind::InvalidVariant, "invalid variant index 2 of SocketAddr"},
        {cat({key_bytes(), {0x01, 0x02, 0x00, 0x02}}), Kind::InvalidVariant, "invalid variant index 2 of CustomAddrData"},
        {cat({key_bytes(), {0x01, 0x00, 9}, ascii("not a url")}), Kind::InvalidUrl, "invalid relay URL: relative URL without a base"},
        {cat({key_bytes(), {0x01, 0x00, 2, 0xC3, 0x28}}), Kind::InvalidUtf8, "invalid UTF-8 in text: invalid utf-8 sequence of 1 bytes from index 0"},
        {cat({key_bytes(), {0x01, 0x01, 0x00, 1, 2, 3, 4, 0xFF, 0xFF, 0x04}}), Kind::VarintOverflow, "varint overflows a 16-bit integer"},
        {cat({ff, {0x00}}), Kind::InvalidEndpointId, "endpoint id is not a valid Ed25519 public key"},
        {cat({small_order, {0x00}}), Kind::InvalidEndpointId, "endpoint id is not a valid Ed25519 public key"},
    };
    for (const auto& c : cases) {
        auto r = decode_peer_dial_address(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

TEST(PeerDialAddress, SocketAddressText) {
    // Accepted text is rewritten in one form: lowercase hex, the longest run of zeros shortened,
    // and scope 0 dropped. Single zero groups stay as they are. Refused are a missing, signed or
    // too large port, an octet with a leading zero, IPv6 without brackets, IPv4 inside them, a
    // named scope and a host name.
    const struct {
        std::string text;
        std::string canonical;  // empty: the text is refused
    } cases[] = {
        {"1.2.3.4:80", "1.2.3.4:80"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},  // the first longest zero run
        {"[fe80::1%3]:51234", "[fe80::1%3]:51234"},
        {"[fe80::1%0]:1", "[fe80::1]:1"},
        {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
        {"[::]:0", "[::]:0"},
        {"[1:0:1:0:1:0:1:0]:7", "[1:0:1:0:1:0:1:0]:7"},
        {"1.2.3.4", ""},
        {"1.2.3.4:65536", ""},
        {"1.2.3.4:+1", ""},
        {"01.2.3.4:1", ""},
        {"[::1]", ""},
        {"::1:80", ""},
        {"[::1%eth0]:80", ""},
        {"[1.2.3.4]:80", ""},
        {"host:80", ""},
    };
    for (const auto& c : cases) {
        auto a = SocketAddress::parse(c.text);
        if (c.canonical.empty()) {
            EXPECT_FALSE(a.has_value()) << c.text;
        } else {
            // Stops here on failure, since the next line reads the parsed address.
            ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error();
            EXPECT_EQ(a->to_string(), c.canonical);
        }
    }
}

TEST(PeerDialAddress, JsonForm) {
    PeerDialAddress a{key(), {SocketAddress::v6(v6("2001:db8::1"), 443), RelayUrl::parse("https://relay.example").value()}};
    // The relay comes first although the IP address was given first, because the set decides the
    // order here too.
    const std::string text = R"({"id":")" + kKeyHex + R"(","addrs":[{"Relay":"https://relay.example/"},{"Ip":"[2001:db8::1]:443"}]})";
    EXPECT_EQ(to_json(a), text);
    EXPECT_EQ(peer_dial_address_from_json(text), a);

    // Inline data again shows all 30 elements next to its size of 7, and 170 is the 0xAA set in
    // the sample.
    const std::string all = to_json(every_kind()).value();
    EXPECT_EQ(all, R"({"id":")" + kKeyHex +
                       R"(","addrs":[{"Relay":"https://relay.example/"},{"Ip":"10.0.0.1:51234"},{"Ip":"10.0.0.2:80"},)"
                       R"({"Ip":"[2001:db8::1]:443"},{"Custom":{"id":5,"data":{"Inline":{"size":7,"data":[170,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}}},)"
                       R"({"Custom":{"id":5,"data":{"Heap":[1,2]}}}]})");
    EXPECT_EQ(peer_dial_address_from_json(all), every_kind());

    // The id may come as base32 in either case; unknown keys are skipped; entries collapse.
    std::string b32 = tdlib::text::base32_encode(key().bytes);
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : b32) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The id stands after the addresses here, so the reader must not depend on the order of the
    // fields.
    auto read = peer_dial_address_from_json(R"({"addrs":[{"Ip":"1.2.3.4:80"},{"Ip":"1.2.3.4:80"}],"x":[1],"id":")" + b32 + R"("})");
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->id, key());
    EXPECT_EQ(read->addrs.size(), 1u);
}

TEST(PeerDialAddress, MalformedJsonFails) {
    // With this field after the opening brace, the value's quote is at column 7 and the next
    // character after the field at column 73. The columns expected below follow from that.
    const std::string id = R"("id":")" + kKeyHex + R"(")";
    const std::string bad_key = std::string(R"("id":")") + std::string(64, 'f') + R"(")";
    // Columns point at the start of the offending token. In the duplicate row, a comma, "addrs", a
    // colon, an empty array and another comma fill columns 73 to 84, so the second "id" starts at
    // 85. A missing field is reported at the closing brace.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"{" + id + R"(,"addrs":[],"id":"x"})", "duplicate field `id` at line 1 column 85"},
        {"{" + id + "}", "missing field `addrs` at line 1 column 73"},
        {"{" + bad_key + R"(,"addrs":[]})",
         "invalid value: string \"" + std::string(64, 'f') +
             "\", expected an Ed25519 public key as 64 hexadecimal digits or 52 base32 characters at line 1 column 7"},
        {R"({"id":"abc","addrs":[]})",
         "invalid value: string \"abc\", expected an Ed25519 public key as 64 hexadecimal digits or 52 base32 characters at line 1 column 7"},
        {"{" + id + R"(,"addrs":[{"Relay":"not a url"}]})", "invalid relay URL: relative URL without a base at line 1 column 92"},
        {"{" + id + R"(,"addrs":[{"Ip":"1.2.3.4"}]})", "invalid socket address syntax: \"1.2.3.4\" at line 1 column 89"},
        {"{" + id + R"(,"addrs":[{"Tcp":"1.2.3.4:1"}]})", "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom` at line 1 column 84"},
        {"{" + id + R"(,"addrs":[{"Ip":"1.2.3.4:1","Relay":"http://a"}]})", "invalid length 2, expected enum TransportAddr at line 1 column 83"},
        {"{" + id + R"(,"addrs":[{"Custom":{"id":1,"data":{"Inline":{"size":1,"data":[1]}}}}]})",
         "invalid length 1, expected an array of length 30 at line 1 column 135"},
    };
    for (const auto& c : cases) {
        auto r = peer_dial_address_from_json(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
}

namespace {
// Gives these tests their own suite name on top of the fixture that supplies the migrated database
// and its pool.
class StoredPeerAddress : public td_infra::db::testing::MigratedDb {};
}  // namespace

TEST_F(StoredPeerAddress, ReadsBackByteIdenticalThroughTheRepository) {
    td_infra::db::repositories::SqlitePeerAddressRepository repo{*pool};
    const Bytes blob = encode(every_kind());
    const auto at = tdlib::time::UtcDateTime::from_unix_seconds(1'700'000'000).value();
    ASSERT_TRUE(td_infra::db::testing::block_on(repo.upsert({td_core::DeviceId("peer"), blob, at})));
    // The first value() unwraps the query result and the second the row itself, so both a failed
    // query and a missing row end the test.
    auto stored = td_infra::db::testing::block_on(repo.get(td_core::DeviceId("peer"))).value().value();
    // The repository has to treat the blob as opaque bytes. Comparing it before decoding catches a
    // change that the lenient decoder would accept, such as extra bytes at the end.
    EXPECT_EQ(stored.addr_blob, blob);
    EXPECT_EQ(decode_peer_dial_address(stored.addr_blob), every_kind());
}

}  // namespace network_peer_dial_address_test

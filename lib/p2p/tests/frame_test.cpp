/*
 * Checks the wire format from bytes to values: frame headers, the hello and close payloads, and
 * the text forms of addresses and ids. Decoding works on a buffer that may hold less than one
 * frame or several, so callers try again with more bytes or step on by the size of the frame they
 * got.
 */
#include <gtest/gtest.h>

#include "tdlib/p2p/frame.hpp"

namespace tests_frame_test {

using namespace tdlib::p2p;
namespace fr = tdlib::p2p::frame;

namespace {

// Builds a header with no payload behind it, so a length can be claimed without supplying the
// bytes. The cast lets a test use any type number.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t stream, std::uint32_t len) {
    std::vector<std::uint8_t> v;
    fr::append_header(v, static_cast<fr::Type>(type), stream, len);
    return v;
}

TEST(Frame, DecoderChecksTypesLengthsAndStreamsBeforeKeepingAnything) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool ok;           // decodes or needs more
        bool complete;     // a whole frame is there
    } cases[] = {
        {"empty", {}, true, false},
        {"partial header", {4, 0, 0}, true, false},
        {"unknown type", {0x7f, 0, 0, 0, 1, 0, 0, 0, 0}, false, false},
        {"data over the cap", header(4, 4, fr::kMaxData + 1), false, false},
        {"empty data", header(4, 4, 0), false, false},
        {"huge length", header(4, 4, 0xffffffffu), false, false},
        {"data on stream 0", header(4, 0, 1), false, false},
        {"ping on a stream", header(9, 4, 8), false, false},
        {"finish with payload", header(5, 4, 1), false, false},
        {"data awaiting payload", header(4, 4, 10), true, false},
        {"finish", header(5, 4, 0), true, true},
    };
    for (const auto& c : cases) {
        // The result has three states: an error for a bad frame, an empty optional when more bytes
        // are needed, or a frame. A length over the cap must be an error from the header alone,
        // otherwise the decoder would wait for that payload.
        auto r = fr::decode(c.bytes);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (r) {
            EXPECT_EQ(r->has_value(), c.complete) << c.name;
        }
    }
}

TEST(Frame, HelloAndCloseRoundTrip) {
    fr::Hello h;
    h.idle_timeout_ms = 60000;
    h.stream_window = 32u << 20;
    h.conn_window = 64u << 20;
    h.max_bi = 100;
    h.max_uni = 7;
    h.listen_addrs = {*SocketAddr::parse("10.0.0.2:4000"), *SocketAddr::parse("[2001:db8::1]:4001")};
    std::vector<std::uint8_t> buf;
    fr::append_hello(buf, h);
    fr::append_close(buf, 3, "verify_failed");
    auto f = fr::decode(buf).value().value();
    ASSERT_EQ(f.type, fr::Type::Hello);
    auto back = fr::parse_hello(f.payload).value();
    EXPECT_EQ(back.idle_timeout_ms, h.idle_timeout_ms);
    EXPECT_EQ(back.conn_window, h.conn_window);
    EXPECT_EQ(back.max_uni, 7u);
    EXPECT_EQ(back.listen_addrs, h.listen_addrs);
    // The size covers header and payload, so skipping it lands on the close frame. Its payload is
    // an eight-byte code followed by the reason.
    auto c = fr::decode(std::span(buf).subspan(f.size)).value().value();
    EXPECT_EQ(c.u64(), 3u);
    EXPECT_EQ(fr::close_reason_text(c.payload), "verify_failed");

    // The payload ends with the listen addresses, so losing one byte cuts the last of them short.
    auto truncated = f.payload.first(f.payload.size() - 1);
    EXPECT_FALSE(fr::parse_hello(truncated).has_value());
}

TEST(SocketAddr, ParsesAndPrints) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"127.0.0.1:80", true},   {"[::1]:443", true},  {"[::1]", false},   {"1.2.3.4", false},
                 {"1.2.3.4:65536", false}, {"host:80", false},   {"1.2.3.4:", false}, {"[zz]:1", false}};
    // A port is required and must fit 16 bits, so 65536 is one too many. Host names are not looked
    // up, and accepted text prints back unchanged.
    for (const auto& c : cases) {
        auto a = SocketAddr::parse(c.text);
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
        if (a) {
            EXPECT_EQ(a->to_string(), c.text);
        }
    }
    // An id is 32 bytes, so exactly 64 hex digits; the short form keeps ten.
    EXPECT_EQ(EndpointId::from_hex(std::string(64, 'a'))->short_hex(), "aaaaaaaaaa");
    EXPECT_FALSE(EndpointId::from_hex(std::string(63, 'a')).has_value());
}

}  // namespace

}  // namespace tests_frame_test

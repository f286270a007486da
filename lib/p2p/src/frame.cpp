/*
 * Turns frames into bytes and back: a type byte, a four-byte stream id and a four-byte payload
 * length, numbers big-endian, then the payload. Decoding judges type, length and stream id from
 * the header alone, so a reader can refuse a frame before taking in or making room for its
 * payload. The append functions add to the end of the caller's buffer and leave stream ids and
 * data sizes to the caller; only close reasons and address lists are cut to their limits.
 */
#include "tdlib/p2p/frame.hpp"

#include <algorithm>

namespace tdlib::p2p::frame {
namespace {

// The caller must have checked that `b` holds `n` bytes. The bytes 01 02 give 1 * 256 + 2 = 258.
std::uint64_t get_be(std::span<const std::uint8_t> b, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
}

// Highest byte first; bits of `v` above the low `n` bytes are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Payload length each type allows: {min, max}.
std::optional<std::pair<std::size_t, std::size_t>> payload_bounds(std::uint8_t t) {
    switch (static_cast<Type>(t)) {
        // The minimum is 1 + 24 + 8 + 1 = 34 bytes, a hello that lists no addresses; parse_hello
        // relies on the same fixed part.
        case Type::Hello: return std::pair<std::size_t, std::size_t>{1 + 8 * 3 + 4 * 2 + 1, kMaxPayload};
        case Type::OpenBi:
        case Type::OpenUni:
        case Type::Finish: return std::pair<std::size_t, std::size_t>{0, 0};
        case Type::Data: return std::pair<std::size_t, std::size_t>{1, kMaxData};
        case Type::Reset:
        case Type::Stop:
        case Type::Credit:
        case Type::Ping:
        case Type::Pong:
        case Type::MaxStreamsBi:
        case Type::MaxStreamsUni: return std::pair<std::size_t, std::size_t>{8, 8};
        case Type::Close: return std::pair<std::size_t, std::size_t>{8, 8 + kMaxReason};
    }
    // A byte that matches no case lands here, and the callers report it as an unknown type.
    return std::nullopt;
}

bool stream_scoped(Type t) {
    switch (t) {
        case Type::OpenBi:
        case Type::OpenUni:
        case Type::Data:
        case Type::Finish:
        case Type::Reset:
        case Type::Stop: return true;
        default: return false;
    }
}

}  // namespace

// A payload under 8 bytes reads as 0, the same as a real zero. For a Close frame this is the code
// ahead of the reason.
std::uint64_t Frame::u64() const { return payload.size() >= 8 ? get_be(payload, 8) : 0; }

std::expected<Header, std::string> decode_header(std::span<const std::uint8_t, kHeaderSize> head) {
    const auto bounds = payload_bounds(head[0]);
    if (!bounds) return std::unexpected("unknown frame type " + std::to_string(head[0]));
    const auto type = static_cast<Type>(head[0]);
    const auto stream = static_cast<std::uint32_t>(get_be(std::span(head).subspan(1), 4));
    const auto len = static_cast<std::uint32_t>(get_be(std::span(head).subspan(5), 4));
    if (len < bounds->first || len > bounds->second)
        return std::unexpected("bad payload length " + std::to_string(len) + " for frame type " +
                               std::to_string(head[0]));
    // Stream frames need a nonzero id and the others need 0, except Credit, which may carry
    // either: Ping on stream 3 is refused, Credit on stream 3 passes.
    if (stream_scoped(type) ? stream == 0 : (stream != 0 && type != Type::Credit))
        return std::unexpected("bad stream id for frame type " + std::to_string(head[0]));
    return Header{type, stream, len};
}

// An empty optional asks for more bytes; an error means that more bytes cannot help.
std::expected<std::optional<Frame>, std::string> decode(std::span<const std::uint8_t> buf) {
    if (buf.empty()) return std::optional<Frame>{};
    if (!payload_bounds(buf[0])) return std::unexpected("unknown frame type " + std::to_string(buf[0]));
    if (buf.size() < kHeaderSize) return std::optional<Frame>{};
    const auto h = decode_header(buf.first<kHeaderSize>());
    if (!h) return std::unexpected(h.error());
    if (buf.size() < kHeaderSize + h->length) return std::optional<Frame>{};
    // The payload is a view into `buf`, so it lasts only as long as those bytes stay put. The last
    // value is the frame's whole size, for stepping to the next one.
    return Frame{h->type, h->stream, buf.subspan(kHeaderSize, h->length), kHeaderSize + h->length};
}

std::expected<Hello, std::string> parse_hello(std::span<const std::uint8_t> p) {
    // Checking for 34 bytes here keeps every fixed read below in bounds, up to the count at p[33].
    if (p.size() < 34 || p[0] != kVersion) return std::unexpected(std::string("unsupported opening exchange"));
    Hello h;
    h.idle_timeout_ms = get_be(p.subspan(1), 8);
    h.stream_window = get_be(p.subspan(9), 8);
    h.conn_window = get_be(p.subspan(17), 8);
    h.max_bi = static_cast<std::uint32_t>(get_be(p.subspan(25), 4));
    h.max_uni = static_cast<std::uint32_t>(get_be(p.subspan(29), 4));
    const std::size_t count = p[33];
    if (count > kMaxHelloAddrs) return std::unexpected(std::string("too many addresses in opening exchange"));
    std::size_t at = 34;
    for (std::size_t i = 0; i < count; ++i) {
        if (at >= p.size()) return std::unexpected(std::string("truncated opening exchange"));
        const auto fam = p[at++];
        const std::size_t n = fam == 4 ? 4 : fam == 6 ? 16 : 0;
        // `at` is at most p.size() here, so the subtraction cannot wrap; the 2 is for the port.
        if (n == 0 || p.size() - at < n + 2) return std::unexpected(std::string("bad address in opening exchange"));
        SocketAddr a;
        a.family = fam == 4 ? SocketAddr::Family::V4 : SocketAddr::Family::V6;
        std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), n, a.ip.begin());
        at += n;
        a.port = static_cast<std::uint16_t>(get_be(p.subspan(at), 2));
        at += 2;
        h.listen_addrs.push_back(a);
    }
    // The count must account for every byte: one IPv4 address makes exactly 34 + 1 + 4 + 2 = 41.
    if (at != p.size()) return std::unexpected(std::string("trailing bytes in opening exchange"));
    return h;
}

std::string close_reason_text(std::span<const std::uint8_t> payload) {
    if (payload.size() <= 8) return {};
    return std::string(payload.begin() + 8, payload.end());
}

void append_header(std::vector<std::uint8_t>& out, Type t, std::uint32_t stream, std::uint32_t len) {
    out.push_back(static_cast<std::uint8_t>(t));
    put_be(out, stream, 4);
    put_be(out, len, 4);
}

void append_empty(std::vector<std::uint8_t>& out, Type t, std::uint32_t stream) { append_header(out, t, stream, 0); }

void append_u64(std::vector<std::uint8_t>& out, Type t, std::uint32_t stream, std::uint64_t v) {
    append_header(out, t, stream, 8);
    put_be(out, v, 8);
}

// `data` must hold 1 to kMaxData bytes, since decode_header refuses a Data frame of any other
// length.
void append_data(std::vector<std::uint8_t>& out, std::uint32_t stream, std::span<const std::uint8_t> data) {
    append_header(out, Type::Data, stream, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void append_close(std::vector<std::uint8_t>& out, std::uint64_t code, std::string_view reason) {
    // Cut so that the length stays within the bound decode_header sets for Close.
    reason = reason.substr(0, kMaxReason);
    append_header(out, Type::Close, 0, static_cast<std::uint32_t>(8 + reason.size()));
    put_be(out, code, 8);
    out.insert(out.end(), reason.begin(), reason.end());
}

void append_hello(std::vector<std::uint8_t>& out, const Hello& h) {
    std::vector<std::uint8_t> p;
    p.push_back(kVersion);
    put_be(p, h.idle_timeout_ms, 8);
    put_be(p, h.stream_window, 8);
    put_be(p, h.conn_window, 8);
    put_be(p, h.max_bi, 4);
    put_be(p, h.max_uni, 4);
    // Addresses past the limit are left out from the end, because parse_hello refuses the whole
    // hello over one too many.
    const auto count = std::min(h.listen_addrs.size(), kMaxHelloAddrs);
    p.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& a = h.listen_addrs[i];
        const bool v4 = a.family == SocketAddr::Family::V4;
        p.push_back(v4 ? 4 : 6);
        p.insert(p.end(), a.ip.begin(), a.ip.begin() + (v4 ? 4 : 16));
        put_be(p, a.port, 2);
    }
    // The payload is built apart because the header goes first and needs its final length.
    append_header(out, Type::Hello, 0, static_cast<std::uint32_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
}

}  // namespace tdlib::p2p::frame

/*
 * Defines the bytes of a clipboard message. A frame is a magic byte, the header length, the
 * compact-encoded header, the payload length and the payload, with both lengths as four big-endian
 * bytes. encode_frame builds this in memory and write_frame sends the same sequence piece by
 * piece; both get the header from outgoing_header, which applies the size limits. read_frame goes
 * the other way and checks each length before it allocates. It reads through FrameSource, so a
 * network stream and a memory buffer share one decoder.
 */
#include "td_infra/network/clipboard_wire.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace td_infra::network::clipboard_wire {
namespace {

using Kind = ClipboardWireError::Kind;

// Highest byte first: 300 is 0x0000012C and becomes 00 00 01 2C.
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Each byte is widened to 32 unsigned bits before the shift. A plain uint8_t would become a signed
// int, and a top byte of 0x80 or more would be shifted into its sign bit.
std::uint32_t from_be32(const std::array<std::uint8_t, 4>& b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

ClipboardWireError io_error(std::string text) { return ClipboardWireError{Kind::StreamIo, {}, 0, 0, std::move(text)}; }

ClipboardDispatchError dispatch_error(ClipboardDispatchError::Kind kind, std::string text) {
    return ClipboardDispatchError{kind, std::move(text)};
}

// Lets read_frame read from a network stream, with stream errors turned into text. It only refers
// to the stream, which has to outlive it.
class StreamSource final : public FrameSource {
public:
    explicit StreamSource(tdlib::p2p::RecvStream& recv) : recv_(recv) {}
    boost::asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> into) override {
        auto r = co_await recv_.read_exact(into);
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return std::expected<void, std::string>{};
    }

private:
    tdlib::p2p::RecvStream& recv_;
};

}  // namespace

// An unlisted byte is an error and not a Rejected, so the caller can report the value; 7 appears
// as 0x07.
std::expected<ClipboardAck, std::string> ack_from_byte(std::uint8_t byte) {
    switch (byte) {
        case 0x01: return ClipboardAck::Accepted;
        case 0x02: return ClipboardAck::Duplicate;
        case 0xFF: return ClipboardAck::Rejected;
        default: break;
    }
    return std::unexpected(fmt::format("unknown clipboard ack byte: 0x{:02x}", byte));
}

// `got` and `expected` depend on the kind: for the two size errors `expected` holds the maximum,
// for the others the value that was wanted. Decode and StreamIo use their own fields instead. The
// last return is reached only by a value outside the enum.
std::string ClipboardWireError::to_string() const {
    switch (kind) {
        case Kind::Decode: return "compact header decode failed: " + decode.to_string();
        case Kind::UnsupportedVersion:
            return fmt::format("unsupported clipboard wire version {} (this build understands {})", got, expected);
        case Kind::BadMagic: return fmt::format("bad magic byte: got 0x{:02x} (expected 0x{:02x})", got, expected);
        case Kind::HeaderTooLarge: return fmt::format("header size {} exceeds maximum {}", got, expected);
        case Kind::PayloadTooLarge: return fmt::format("payload size {} exceeds maximum {}", got, expected);
        case Kind::StreamIo: return "stream io: " + io;
    }
    return "clipboard wire error";
}

// The fields carry no tags, so the order of these calls is the format. decode_header has to read
// the same fields in the same order.
compact::Bytes encode_header(const ClipboardWireHeader& header) {
    compact::Writer w;
    w.u8(header.version);
    w.text(header.content_hash);
    w.i64(header.sent_at_ms);
    w.text(header.origin_device_id);
    w.text(header.origin_device_name);
    w.u8(header.payload_version);
    return std::move(w).take();
}

std::expected<ClipboardWireHeader, ClipboardWireError> decode_header(compact::ByteView bytes) {
    compact::Reader r(bytes);
    ClipboardWireHeader h;
    // Wraps a reader error; `got`, `expected` and `io` keep their defaults because Decode doesn't
    // use them.
    auto fail = [](compact::DecodeError e) { return std::unexpected(ClipboardWireError{Kind::Decode, std::move(e)}); };
    auto version = r.u8();
    if (!version) return fail(version.error());
    auto content_hash = r.text();
    if (!content_hash) return fail(content_hash.error());
    auto sent_at = r.i64();
    if (!sent_at) return fail(sent_at.error());
    auto device_id = r.text();
    if (!device_id) return fail(device_id.error());
    auto device_name = r.text();
    if (!device_name) return fail(device_name.error());
    auto payload_version = r.u8();
    if (!payload_version) return fail(payload_version.error());
    // Checked after all fields were read, so a header of another version that also fails to parse
    // is reported as Decode, not as UnsupportedVersion.
    if (*version != WIRE_VERSION)
        return std::unexpected(ClipboardWireError{Kind::UnsupportedVersion, {}, *version, WIRE_VERSION, {}});
    h.version = *version;
    h.content_hash = std::move(*content_hash);
    h.sent_at_ms = *sent_at;
    h.origin_device_id = std::move(*device_id);
    h.origin_device_name = std::move(*device_name);
    h.payload_version = *payload_version;
    return h;
}

// The one gate for outgoing sizes. A payload over the limit is the caller's doing and gives
// LocalPolicyRejected; a header over the limit was built here and gives Internal. Callers cast
// both sizes to 32 bits afterwards, so both maximums have to fit in 32 bits.
std::expected<compact::Bytes, ClipboardDispatchError> outgoing_header(const ClipboardWireHeader& header,
                                                                      std::size_t payload_len) {
    using K = ClipboardDispatchError::Kind;
    if (payload_len > MAX_PAYLOAD_SIZE)
        return std::unexpected(dispatch_error(
            K::LocalPolicyRejected,
            fmt::format("wire codec payload {} bytes exceeds local maximum {}", payload_len, MAX_PAYLOAD_SIZE)));
    auto encoded = encode_header(header);
    if (encoded.size() > MAX_HEADER_SIZE)
        return std::unexpected(dispatch_error(
            K::Internal, fmt::format("self-built header {} bytes exceeds {}", encoded.size(), MAX_HEADER_SIZE)));
    return encoded;
}

std::expected<compact::Bytes, ClipboardDispatchError> encode_frame(const ClipboardWireHeader& header,
                                                                   std::span<const std::uint8_t> payload) {
    auto encoded = outgoing_header(header, payload.size());
    if (!encoded) return std::unexpected(encoded.error());
    compact::Bytes out;
    // 9 is one magic byte plus two four-byte lengths. A 60-byte header with a 1000-byte payload
    // takes 1069 bytes: header from offset 5, payload length at 65, payload from 69.
    out.reserve(9 + encoded->size() + payload.size());
    out.push_back(FRAME_MAGIC);
    const auto hl = be32(static_cast<std::uint32_t>(encoded->size()));
    out.insert(out.end(), hl.begin(), hl.end());
    out.insert(out.end(), encoded->begin(), encoded->end());
    const auto pl = be32(static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), pl.begin(), pl.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The limits are checked before the first byte goes out, so a refused message leaves the stream
// untouched. A failed write may leave part of a frame behind, and the stream is then of no more
// use for another. The caller keeps `payload` alive until this completes.
boost::asio::awaitable<std::expected<void, ClipboardDispatchError>> write_frame(tdlib::p2p::SendStream& send,
                                                                                const ClipboardWireHeader& header,
                                                                                std::span<const std::uint8_t> payload) {
    using Out = std::expected<void, ClipboardDispatchError>;
    auto encoded = outgoing_header(header, payload.size());
    if (!encoded) co_return std::unexpected(encoded.error());
    const std::array<std::uint8_t, 1> magic{FRAME_MAGIC};
    const auto header_len = be32(static_cast<std::uint32_t>(encoded->size()));
    const auto payload_len = be32(static_cast<std::uint32_t>(payload.size()));
    // The payload goes out as it is, never copied into a frame buffer.
    const std::array<std::span<const std::uint8_t>, 5> parts{std::span<const std::uint8_t>(magic), header_len,
                                                             std::span<const std::uint8_t>(*encoded), payload_len, payload};
    // The spans point at locals of this coroutine, which stay in place across each co_await.
    for (const auto part : parts) {
        auto written = co_await send.write_all(part);
        if (!written)
            co_return std::unexpected(dispatch_error(ClipboardDispatchError::Kind::StreamIo,
                                                     fmt::format("frame write: {}", written.error().to_string())));
    }
    co_return Out{};
}

// Each step depends on the one before, and the first failure ends the read with the source
// somewhere inside the frame, so it can't be retried on the same source.
boost::asio::awaitable<std::expected<WireFrame, ClipboardWireError>> read_frame(FrameSource& source) {
    std::array<std::uint8_t, 1> magic{};
    if (auto r = co_await source.read_exact(magic); !r) co_return std::unexpected(io_error(std::move(r.error())));
    if (magic[0] != FRAME_MAGIC)
        co_return std::unexpected(ClipboardWireError{Kind::BadMagic, {}, magic[0], FRAME_MAGIC, {}});

    std::array<std::uint8_t, 4> len{};
    if (auto r = co_await source.read_exact(len); !r) co_return std::unexpected(io_error(std::move(r.error())));
    const auto header_len = from_be32(len);
    // The length comes from the peer, so it is held against the limit before a buffer of that size
    // is made.
    if (header_len > MAX_HEADER_SIZE)
        co_return std::unexpected(ClipboardWireError{Kind::HeaderTooLarge, {}, header_len, MAX_HEADER_SIZE, {}});
    td_core::Bytes header_bytes(header_len);
    if (auto r = co_await source.read_exact(header_bytes); !r) co_return std::unexpected(io_error(std::move(r.error())));
    // Decoded before the payload length is read, so a bad header never leads to a payload
    // allocation.
    auto header = decode_header(header_bytes);
    if (!header) co_return std::unexpected(std::move(header.error()));

    if (auto r = co_await source.read_exact(len); !r) co_return std::unexpected(io_error(std::move(r.error())));
    const auto payload_len = from_be32(len);
    if (payload_len > MAX_PAYLOAD_SIZE)
        co_return std::unexpected(ClipboardWireError{Kind::PayloadTooLarge, {}, payload_len, MAX_PAYLOAD_SIZE, {}});
    // Allocates the whole payload at once, at most MAX_PAYLOAD_SIZE bytes, and then reads straight
    // into it.
    WireFrame frame{std::move(*header), td_core::Bytes(payload_len)};
    if (auto r = co_await source.read_exact(frame.payload); !r) co_return std::unexpected(io_error(std::move(r.error())));
    co_return frame;
}

boost::asio::awaitable<std::expected<WireFrame, ClipboardWireError>> read_frame(tdlib::p2p::RecvStream& recv) {
    StreamSource source(recv);
    // Has to await here: `source` lives in this coroutine, and handing back the inner awaitable
    // would leave it with a dangling reference.
    co_return co_await read_frame(source);
}

// Gives all of the requested bytes or none.
boost::asio::awaitable<std::expected<void, std::string>> MemoryFrameSource::read_exact(std::span<std::uint8_t> into) {
    if (into.size() > rest_.size()) {
        // Drops what is left, so the source stays at its end: with 3 bytes left a read of 4 fails,
        // and so does a read of 1 after it.
        rest_ = {};
        co_return std::unexpected(std::string("early eof"));
    }
    std::copy_n(rest_.begin(), into.size(), into.begin());
    rest_ = rest_.subspan(into.size());
    co_return std::expected<void, std::string>{};
}

}  // namespace td_infra::network::clipboard_wire

/*
 * Converts requests and response headers to and from their fixed byte layouts, with integers in
 * big-endian order. A request is a version byte, a 32-byte hash and a 64-bit offset; a response
 * header is a status byte, followed by a size only for Found. The decoders want the exact length,
 * so a reader can take the status byte first and ask response_header_length how much the whole
 * header needs.
 */
#include "tdlib/blobs/protocol.hpp"

#include <algorithm>

namespace tdlib::blobs::protocol {

namespace {

// Fills from the last byte back: 0x0102 gives out[6] = 1, out[7] = 2 and zeros before them.
void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

}  // namespace

std::array<std::uint8_t, kRequestBytes> encode_request(const Request& r) {
    std::array<std::uint8_t, kRequestBytes> out{};
    out[0] = kVersion;
    std::copy(r.hash.bytes.begin(), r.hash.bytes.end(), out.begin() + 1);
    // The offset starts at 33, after 1 version byte and 32 hash bytes.
    put_u64(out.data() + 33, r.offset);
    return out;
}

std::optional<Request> decode_request(std::span<const std::uint8_t> bytes) {
    // The length test comes first, so an empty span is not indexed.
    if (bytes.size() != kRequestBytes || bytes[0] != kVersion) return std::nullopt;
    Request r;
    std::copy_n(bytes.begin() + 1, 32, r.hash.bytes.begin());
    r.offset = get_u64(bytes.data() + 33);
    return r;
}

std::array<std::uint8_t, kFoundHeaderBytes> encode_response_header(const ResponseHeader& h, std::size_t& length) {
    std::array<std::uint8_t, kFoundHeaderBytes> out{};
    out[0] = static_cast<std::uint8_t>(h.status);
    length = 1;
    if (h.status == Status::Found) {
        put_u64(out.data() + 1, h.size);
        length = kFoundHeaderBytes;
    }
    return out;
}

std::optional<std::size_t> response_header_length(std::uint8_t status_byte) {
    switch (status_byte) {
        case static_cast<std::uint8_t>(Status::Found): return kFoundHeaderBytes;
        case static_cast<std::uint8_t>(Status::NotFound):
        case static_cast<std::uint8_t>(Status::BadRequest): return 1;
        default: return std::nullopt;
    }
}

std::optional<ResponseHeader> decode_response_header(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    auto len = response_header_length(bytes[0]);
    // Extra bytes fail too: NotFound followed by one more byte gives nullopt.
    if (!len || bytes.size() != *len) return std::nullopt;
    ResponseHeader h;
    h.status = static_cast<Status>(bytes[0]);
    if (h.status == Status::Found) h.size = get_u64(bytes.data() + 1);
    return h;
}

}  // namespace tdlib::blobs::protocol

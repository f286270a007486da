#pragma once
// The blob transfer protocol, on its own ALPN. One request per bidirectional stream:
//
//   request:  version (1 byte, 0) | hash (32 bytes) | offset (8 bytes, big-endian), then the
//             requester finishes its side
//   response: status (1 byte): 0 found, 1 not found, 2 bad request; when found, the blob's size
//             (8 bytes, big-endian) and then its bytes from the offset to the end
//
// The bytes are checked by the requester against the hash before the blob counts as present.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tdlib/blobs/types.hpp"

namespace tdlib::blobs::protocol {

inline constexpr std::string_view kAlpn = "tandrel/blobs/0";
inline constexpr std::uint8_t kVersion = 0;

struct Request {
    Hash hash;
    std::uint64_t offset = 0;
    friend bool operator==(const Request&, const Request&) = default;
};
inline constexpr std::size_t kRequestBytes = 1 + 32 + 8;

enum class Status : std::uint8_t { Found = 0, NotFound = 1, BadRequest = 2 };

struct ResponseHeader {
    Status status = Status::NotFound;
    std::uint64_t size = 0;  // Found only
    friend bool operator==(const ResponseHeader&, const ResponseHeader&) = default;
};
// The bytes of a header by its status: 9 when found, else 1.
inline constexpr std::size_t kFoundHeaderBytes = 1 + 8;

std::array<std::uint8_t, kRequestBytes> encode_request(const Request& r);
// Nothing unless the input is exactly one request of a known version.
std::optional<Request> decode_request(std::span<const std::uint8_t> bytes);

// The header's bytes (1 or 9).
std::array<std::uint8_t, kFoundHeaderBytes> encode_response_header(const ResponseHeader& h, std::size_t& length);
// How many header bytes a status byte announces, or nothing for an unknown status.
std::optional<std::size_t> response_header_length(std::uint8_t status_byte);
// Nothing unless `bytes` is a complete header (of the length its status announces).
std::optional<ResponseHeader> decode_response_header(std::span<const std::uint8_t> bytes);

}  // namespace tdlib::blobs::protocol

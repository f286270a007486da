#pragma once
// Pairing messages on the wire. A frame is a 4-byte big-endian body length and the body; the
// body is the wire version byte, the message's variant index and its fields in the compact
// encoding. Bytes after the message inside a body are ignored.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "td_core/pairing/session.hpp"
#include "td_infra/network/compact.hpp"

namespace td_infra::pairing {

inline constexpr std::uint8_t kPairingWireVersion = 2;
// Well above the handshake's largest message (a key slot's JSON text and a dial address); a peer
// announcing more is refused before anything is allocated for it.
inline constexpr std::uint32_t kMaxFrameBody = 64 * 1024;
inline constexpr std::size_t kFrameHeaderBytes = 4;

struct WireDecodeError {
    enum class Kind { Decode, UnsupportedVersion, InvalidFingerprint };
    Kind kind = Kind::Decode;
    network::compact::DecodeError decode;  // Decode
    std::uint8_t received_version = 0;     // UnsupportedVersion
    std::string detail;                    // InvalidFingerprint: the parser's text

    std::string to_string() const;
    friend bool operator==(const WireDecodeError&, const WireDecodeError&) = default;
};

network::compact::Bytes encode_body(const td_core::pairing::PairingMessage& message);
std::expected<td_core::pairing::PairingMessage, WireDecodeError> decode_body(network::compact::ByteView body);

// The length prefix and the body; the body must be shorter than 4 GiB.
network::compact::Bytes frame_of(network::compact::ByteView body);
network::compact::Bytes encode_frame(const td_core::pairing::PairingMessage& message);
std::uint32_t frame_body_length(const std::array<std::uint8_t, kFrameHeaderBytes>& header);
// "frame of N bytes exceeds the 65536-byte limit": the text of a refused frame length.
std::string frame_too_large_text(std::uint32_t length);

}  // namespace td_infra::pairing

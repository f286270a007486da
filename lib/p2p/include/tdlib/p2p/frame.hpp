#pragma once
// The multiplexer's frames on the TLS stream: a 9-byte header (type, stream id u32 BE, payload
// length u32 BE) and the payload. Lengths are checked against caps before anything is kept.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p::frame {

enum class Type : std::uint8_t {
    Hello = 1,        // opening exchange (connection)
    OpenBi = 2,       // stream
    OpenUni = 3,      // stream
    Data = 4,         // stream, 1..kMaxData bytes
    Finish = 5,       // stream
    Reset = 6,        // stream, u64 code
    Stop = 7,         // stream, u64 code
    Credit = 8,       // stream (0: connection), u64 cumulative limit
    Ping = 9,         // connection, 8 opaque bytes
    Pong = 10,        // connection, the ping's 8 bytes
    Close = 11,       // connection, u64 code + reason
    MaxStreamsBi = 12,   // connection, u64 cumulative limit
    MaxStreamsUni = 13,  // connection, u64 cumulative limit
};

inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::size_t kMaxData = 64 * 1024;
inline constexpr std::size_t kMaxReason = 1024;
inline constexpr std::size_t kMaxHelloAddrs = 32;
inline constexpr std::size_t kMaxPayload = kMaxData;
inline constexpr std::uint8_t kVersion = 1;

struct Frame {
    Type type;
    std::uint32_t stream = 0;
    std::span<const std::uint8_t> payload;  // points into the decoded buffer
    std::size_t size = 0;                   // header + payload

    std::uint64_t u64() const;  // Reset, Stop, Credit, MaxStreams*, Close: the leading u64
};

struct Header {
    Type type;
    std::uint32_t stream = 0;
    std::uint32_t length = 0;  // of the payload that follows
};

// Checks a frame's header on its own: the type, the stream id's scope and the payload length
// the type allows; an error text when it cannot start a valid frame.
std::expected<Header, std::string> decode_header(std::span<const std::uint8_t, kHeaderSize> head);

// Decodes the frame at the front of `buf`: nullopt when more bytes are needed, an error text
// when the bytes cannot be a valid frame.
std::expected<std::optional<Frame>, std::string> decode(std::span<const std::uint8_t> buf);

struct Hello {
    std::uint64_t idle_timeout_ms = 0;
    std::uint64_t stream_window = 0;
    std::uint64_t conn_window = 0;
    std::uint32_t max_bi = 0;
    std::uint32_t max_uni = 0;
    std::vector<SocketAddr> listen_addrs;
};
std::expected<Hello, std::string> parse_hello(std::span<const std::uint8_t> payload);
std::string close_reason_text(std::span<const std::uint8_t> payload);

void append_header(std::vector<std::uint8_t>& out, Type t, std::uint32_t stream, std::uint32_t len);
void append_empty(std::vector<std::uint8_t>& out, Type t, std::uint32_t stream);
void append_u64(std::vector<std::uint8_t>& out, Type t, std::uint32_t stream, std::uint64_t v);
void append_data(std::vector<std::uint8_t>& out, std::uint32_t stream, std::span<const std::uint8_t> data);
void append_close(std::vector<std::uint8_t>& out, std::uint64_t code, std::string_view reason);
void append_hello(std::vector<std::uint8_t>& out, const Hello& h);

}  // namespace tdlib::p2p::frame

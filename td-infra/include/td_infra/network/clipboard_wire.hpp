#pragma once
// The clipboard message protocol's bytes: one frame per connection (magic 0xC1, big-endian header
// length, the compact-encoded header, big-endian payload length, the opaque encrypted payload)
// answered by one acknowledgement byte. Both lengths are checked against their caps before
// anything is allocated.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/clipboard_sync.hpp"
#include "td_infra/network/compact.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace td_infra::network::clipboard_wire {

inline constexpr std::uint8_t FRAME_MAGIC = 0xC1;
inline constexpr std::uint32_t MAX_HEADER_SIZE = 4096;
inline constexpr std::uint32_t MAX_PAYLOAD_SIZE = 2'097'152;
inline constexpr std::uint8_t WIRE_VERSION = 1;
inline constexpr std::uint8_t PAYLOAD_VERSION = 3;

using td_core::ClipboardDispatchError;
using td_core::ports::ClipboardWireHeader;

enum class ClipboardAck : std::uint8_t { Accepted = 0x01, Duplicate = 0x02, Rejected = 0xFF };

inline std::uint8_t to_byte(ClipboardAck ack) { return static_cast<std::uint8_t>(ack); }
// The acknowledgement a byte stands for, or "unknown clipboard ack byte: 0x.." for any other byte.
std::expected<ClipboardAck, std::string> ack_from_byte(std::uint8_t byte);

// What the receiver finds wrong with a frame.
struct ClipboardWireError {
    enum class Kind { Decode, UnsupportedVersion, BadMagic, HeaderTooLarge, PayloadTooLarge, StreamIo };
    Kind kind;
    compact::DecodeError decode;     // Decode
    std::uint32_t got = 0;           // UnsupportedVersion, BadMagic, HeaderTooLarge, PayloadTooLarge
    std::uint32_t expected = 0;      // the supported version, the magic, the cap
    std::string io;                  // StreamIo

    std::string to_string() const;
};

// The header in the compact encoding: the six fields in order.
compact::Bytes encode_header(const ClipboardWireHeader& header);
// Reads the six fields and ignores what follows them; a version other than 1 is refused.
std::expected<ClipboardWireHeader, ClipboardWireError> decode_header(compact::ByteView bytes);

// The header as the sender writes it, checked: a payload over its cap is refused by local policy,
// a header that encodes to more than its cap is an internal fault.
std::expected<compact::Bytes, ClipboardDispatchError> outgoing_header(const ClipboardWireHeader& header,
                                                                      std::size_t payload_len);

// A whole frame in one buffer (what `write_frame` sends), for tests and tools.
std::expected<compact::Bytes, ClipboardDispatchError> encode_frame(const ClipboardWireHeader& header,
                                                                   std::span<const std::uint8_t> payload);

// Writes one frame: the five parts each as one complete write.
boost::asio::awaitable<std::expected<void, ClipboardDispatchError>> write_frame(tdlib::p2p::SendStream& send,
                                                                                const ClipboardWireHeader& header,
                                                                                std::span<const std::uint8_t> payload);

// Where a frame is read from: fills the buffer exactly or fails with the reason ("early eof"
// when the bytes end first).
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual boost::asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> into) = 0;
};

struct WireFrame {
    ClipboardWireHeader header;
    td_core::Bytes payload;
};

// Reads one frame, checking each length before its buffer is allocated.
boost::asio::awaitable<std::expected<WireFrame, ClipboardWireError>> read_frame(FrameSource& source);
boost::asio::awaitable<std::expected<WireFrame, ClipboardWireError>> read_frame(tdlib::p2p::RecvStream& recv);

// A source over bytes already in memory.
class MemoryFrameSource final : public FrameSource {
public:
    explicit MemoryFrameSource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    boost::asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> into) override;

private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace td_infra::network::clipboard_wire

#pragma once
// The relay's control frames: a type byte, a 16-bit big-endian length and the payload. They run
// on the TCP link to the relay until "connected"; from then on the link carries the two
// endpoints' bytes, which the relay copies unread.
//
//   listener:  register(id) → challenge(32 random) → proof(signature) → registered,
//              then ping/pong, and incoming(token) whenever someone dials the id
//   listener, per incoming dial, on a new link:  accept(token) → connected(dialler's address)
//              the address the dial's link came from as the relay sees it, 4 bytes (IPv4) or 16
//              (IPv6); an older relay sends none, and an older listener reads only the frame's
//              type: the listener counts what that dialler does by it, and trusts it for nothing
//   dialler:   dial(id) → connected | error(text)
//   or, proving its own key:  dial-as(id, own id) → challenge(32 random) → proof(signature)
//              → connected | error(text); a relay that does not know the frame closes the link
//              unanswered, and the dialler dials plainly on a new one
//   listener, on its control link, where its registered frame says the relay takes them:
//              vouch(token) once a dial it answered proved a member's key, so that dials from
//              that dialler's address keep places of their own among the listener's waiting dials;
//              where the dial proved its dialler's key, dials proven by that key from then on are
//              the dialler's own: no one sharing its address takes their places or uses up their share
//   listener, on its control link, where its registered frame says the relay takes them:
//              members(flags, keys) with its members' keys, after it registered and again whenever
//              they change: the first byte's kNewList bit starts the list anew (what it told before
//              is forgotten), the rest are whole 32-byte keys (at most kKeysPerMembersFrame a frame;
//              a longer list goes on in frames without the bit). A dial proving a key told so comes
//              in as a vouched key's does, from its first dial on. The relay keeps only so many keys
//              per endpoint and in all, and forgets them when the endpoint's registration ends

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p::relay_wire {

enum class Type : std::uint8_t {
    Register = 1,
    Challenge = 2,
    Proof = 3,
    Registered = 4,
    Incoming = 5,
    Accept = 6,
    Dial = 7,
    Connected = 8,
    Ping = 9,
    Pong = 10,
    Error = 11,
    Vouch = 12,
    DialAs = 13,
    Members = 14,
};

inline constexpr std::size_t kMaxPayload = 512;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kTokenSize = 16;
// Bits of a registered frame's first payload byte (an older relay sends none; an older listener
// reads none): the relay takes vouch frames on the control link.
inline constexpr std::uint8_t kTakesVouches = 1;
// ... and takes dial-as frames.
inline constexpr std::uint8_t kTakesProvenDials = 2;
// ... and takes members frames.
inline constexpr std::uint8_t kTakesMembers = 4;
// A members frame's first byte: this frame starts the list anew.
inline constexpr std::uint8_t kNewList = 1;
inline constexpr std::size_t kKeysPerMembersFrame = 15;

struct Frame {
    Type type;
    std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> encode(Type type, std::span<const std::uint8_t> payload = {});

// The three bytes that start a frame: its type and the length of the payload that follows. An
// unknown type or a length over the cap fails, before any payload is read.
struct Head {
    Type type;
    std::size_t length;
};
inline constexpr std::size_t kHeadSize = 3;
std::expected<Head, std::string> decode_head(std::span<const std::uint8_t, kHeadSize> bytes);
// What a listener signs to register: a fixed label, the relay's challenge and the id.
std::vector<std::uint8_t> proof_message(std::span<const std::uint8_t> challenge, const EndpointId& id);
// What a dialler signs to dial as its own key: another fixed label, the challenge and the id dialled.
std::vector<std::uint8_t> dial_proof_message(std::span<const std::uint8_t> challenge, const EndpointId& target);

// The connected frame's payload to the link that answered a dial: the dialler's address.
std::vector<std::uint8_t> dialler_address(const boost::asio::ip::address& from);
// ... read back; none unless it is 4 or 16 bytes.
std::optional<boost::asio::ip::address> read_dialler_address(std::span<const std::uint8_t> payload);

static_assert(1 + kKeysPerMembersFrame * sizeof(EndpointId::bytes) <= kMaxPayload);
// The payloads of the members frames that tell `keys` (none: one frame that clears the list).
std::vector<std::vector<std::uint8_t>> members_payloads(std::span<const EndpointId> keys);
// A members frame's payload read back: whether it starts a new list, and its keys; none when it
// is not a flags byte and whole keys.
struct MembersList {
    bool new_list = false;
    std::vector<EndpointId> keys;
};
std::optional<MembersList> read_members(std::span<const std::uint8_t> payload);

// One frame, read to its exact end (nothing after it is consumed); an unknown type or a
// payload over the cap fails. Gives up after `limit`.
boost::asio::awaitable<std::expected<Frame, std::string>> read(boost::asio::ip::tcp::socket& sock,
                                                               std::chrono::milliseconds limit);
boost::asio::awaitable<bool> write(boost::asio::ip::tcp::socket& sock, Type type,
                                   std::span<const std::uint8_t> payload = {});

}  // namespace tdlib::p2p::relay_wire

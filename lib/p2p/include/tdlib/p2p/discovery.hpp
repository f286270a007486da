#pragma once
// Local-network discovery: each endpoint announces its id and direct addresses, signed with its
// key and stamped with the time, on an IPv4 multicast group of the link. Receivers check the
// signature against the announced id, drop what is stale or replayed, and remember the addresses
// in the address book, so a peer whose stored address went stale is reached at its new one.
//
// Datagram: "TDAN", version 1, the 32-byte id, the time (ms since the epoch, u64 big-endian),
// the address count, each address (family 4 or 6, its 4 or 16 bytes, port big-endian), then an
// Ed25519 signature over a fixed label and everything before it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p {

struct Announcement {
    EndpointId id;
    std::uint64_t time_ms = 0;
    std::vector<SocketAddr> addrs;
    friend bool operator==(const Announcement&, const Announcement&) = default;
};

inline constexpr std::size_t kMaxAnnouncedAddrs = 16;

// Signed with `secret_seed` (whose key should be `a.id`); addresses beyond the cap are left out.
std::vector<std::uint8_t> encode_announcement(const Announcement& a, const std::array<std::uint8_t, 32>& secret_seed);
// The announcement, when the bytes are well formed and signed by the key they name.
std::expected<Announcement, std::string> decode_announcement(std::span<const std::uint8_t> datagram);

// Drops stale and replayed announcements: one is admitted when its time is within `window` of
// the local clock and later than the last one admitted from its id.
class AnnouncementFilter {
public:
    explicit AnnouncementFilter(std::chrono::milliseconds window, std::size_t max_peers = 4096);
    bool admit(const Announcement& a, std::uint64_t now_ms);

private:
    std::uint64_t window_ms_;
    std::size_t max_peers_;
    std::mutex mu_;
    std::unordered_map<EndpointId, std::uint64_t, EndpointIdHash> last_;
};

}  // namespace tdlib::p2p

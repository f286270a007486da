#pragma once
// A member's knock: a dialler that dials a device of its own space sends, before its ClientHello,
// one short frame signed with its endpoint key, so that the listener can give it a member's place
// at the handshake door before its TLS handshake proves that key. Before its proof a member looks
// like any stranger at its address; with the knock, no use strangers make of that address or of
// the door's places over a share can refuse it. The handshake that follows must prove the key
// that knocked, or the connection is closed.
//
//   byte 0        kKnockByte (a TLS record starts 0x16: the first byte tells the two apart)
//   bytes 1..32   the dialler's key
//   bytes 33..40  the dialler's wall clock, milliseconds since the epoch, big-endian
//   bytes 41..56  a random nonce
//   bytes 57..120 Ed25519 signature by the dialler's key over the label, the listener's key, the
//                 dialler's key, the time and the nonce
//
// A listener takes a knock only when it is whole at accept (the listener waits for first bytes
// before accepting), signed for its own key by a key the space holds, stamped within
// `window` of its clock, with a nonce it has not seen in that window. Any other knock is read and
// dropped, and the dial goes on as a stranger's. A dialler that sends no knock is handled as
// before.
//
// Old listeners: one that reads no knock fails the TLS handshake that follows it (the knock is no
// TLS record). A knocked dial whose TLS handshake fails is made again at once without a knock;
// where that one gets through, the dialler dials that peer's address without a knock for a while
// (kPlainAfterRefusal), so an old listener costs one failed handshake per while, not one per dial.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p::detail {

inline constexpr std::uint8_t kKnockByte = 0x4b;
inline constexpr std::size_t kKnockNonceSize = 16;
inline constexpr std::size_t kKnockSize = 1 + 32 + 8 + kKnockNonceSize + 64;
using KnockBytes = std::array<std::uint8_t, kKnockSize>;

// How long a dialler whose knocked dial failed and whose plain one then got through dials that
// address plainly.
inline constexpr std::chrono::minutes kPlainAfterRefusal{10};

// The wall clock in milliseconds since the epoch.
std::uint64_t wall_clock_ms();

// A knock from `own` (the key of `secret_seed`) to `target`, stamped `now_ms`, with `nonce`.
KnockBytes make_knock(const std::array<std::uint8_t, 32>& secret_seed, const EndpointId& own, const EndpointId& target,
                      std::uint64_t now_ms, const std::array<std::uint8_t, kKnockNonceSize>& nonce);
// The same with a fresh random nonce.
KnockBytes make_knock(const std::array<std::uint8_t, 32>& secret_seed, const EndpointId& own, const EndpointId& target,
                      std::uint64_t now_ms);

// The listener's side: which knocks stand for their key. Thread-safe.
class KnockCheck {
public:
    // Knocks stamped further than `window` from the listener's clock are stale; at most
    // `remembered` nonces are kept (past it the oldest go, and nothing stamped before them passes).
    explicit KnockCheck(std::chrono::milliseconds window = std::chrono::minutes(2), std::size_t remembered = 4096);

    // The key `knock` names when all but its signature would pass check(): what a listener
    // charges a check to its source for, before it makes one. No signature is checked here.
    std::optional<EndpointId> named(std::span<const std::uint8_t> knock, std::uint64_t now_ms,
                                    const std::function<bool(const EndpointId&)>& is_member);
    // The key that knocked, when `knock` (kKnockSize bytes) is signed by it for `self`, fresh at
    // `now_ms`, not seen before, and `is_member` takes the key for one of the space's.
    std::optional<EndpointId> check(std::span<const std::uint8_t> knock, const EndpointId& self, std::uint64_t now_ms,
                                    const std::function<bool(const EndpointId&)>& is_member);
    // Signatures checked so far.
    std::uint64_t signatures_checked() const { return checked_.load(std::memory_order_relaxed); }

private:
    using Nonce = std::array<std::uint8_t, kKnockNonceSize>;
    struct Parts {
        EndpointId from;
        std::uint64_t at = 0;
        Nonce nonce{};
    };
    // What `knock` carries, when it is well formed, fresh, unseen and names a member.
    std::optional<Parts> parts_of(std::span<const std::uint8_t> knock, std::uint64_t now_ms,
                                  const std::function<bool(const EndpointId&)>& is_member);
    bool fresh_locked(const Parts& p, std::uint64_t now_ms) const;
    std::uint64_t window_ms_;
    std::size_t remembered_;
    std::mutex mu_;
    std::atomic<std::uint64_t> checked_{0};
    std::set<Nonce> seen_;
    std::multimap<std::uint64_t, Nonce> by_time_;
    // Knocks stamped at or before this were let go of to keep the bound: none of them passes.
    std::uint64_t floor_ms_ = 0;
};

}  // namespace tdlib::p2p::detail

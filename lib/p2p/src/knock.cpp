/*
 * Builds and checks the signed frame a dialler sends ahead of its TLS handshake. make_knock()
 * fills the fixed layout and signs it. KnockCheck runs the cheap tests first (shape, time, nonce,
 * membership), then verifies the signature, and records the nonce last, so a frame with a bad
 * signature leaves no trace in the memory of seen nonces. The nonce set, its time index and the
 * floor share one mutex, which is released during the member callback and the signature check.
 */
#include "knock.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "sign.hpp"

namespace tdlib::p2p::detail {

namespace {

constexpr std::string_view kLabel = "tandrel member knock v1";

// The target's key is signed but not carried in the frame, so a knock made for one listener does
// not verify at another. `knock_head` must be the first kSignedEnd bytes; byte 0 is left out of
// the signature.
std::vector<std::uint8_t> signed_part(const EndpointId& target, std::span<const std::uint8_t> knock_head) {
    std::vector<std::uint8_t> m(kLabel.begin(), kLabel.end());
    m.insert(m.end(), target.bytes.begin(), target.bytes.end());
    // The dialler's key, its time and its nonce, as the knock carries them.
    m.insert(m.end(), knock_head.begin() + 1, knock_head.end());
    return m;
}

constexpr std::size_t kSignedEnd = 1 + 32 + 8 + kKnockNonceSize;

}  // namespace

std::uint64_t wall_clock_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

KnockBytes make_knock(const std::array<std::uint8_t, 32>& secret_seed, const EndpointId& own, const EndpointId& target,
                      std::uint64_t now_ms, const std::array<std::uint8_t, kKnockNonceSize>& nonce) {
    KnockBytes k{};
    k[0] = kKnockByte;
    std::copy(own.bytes.begin(), own.bytes.end(), k.begin() + 1);
    // Most significant byte first: a time of 0x0102 puts 1 in k[39] and 2 in k[40]. parts_of()
    // reads it back the same way.
    for (int i = 0; i < 8; ++i) k[33 + i] = static_cast<std::uint8_t>(now_ms >> (56 - 8 * i));
    std::copy(nonce.begin(), nonce.end(), k.begin() + 41);
    const auto sig = sign(secret_seed, signed_part(target, std::span(k).first(kSignedEnd)));
    std::copy(sig.begin(), sig.end(), k.begin() + kSignedEnd);
    return k;
}

KnockBytes make_knock(const std::array<std::uint8_t, 32>& secret_seed, const EndpointId& own, const EndpointId& target,
                      std::uint64_t now_ms) {
    std::array<std::uint8_t, kKnockNonceSize> nonce{};
    random_bytes(nonce);
    return make_knock(secret_seed, own, target, now_ms, nonce);
}

KnockCheck::KnockCheck(std::chrono::milliseconds window, std::size_t remembered)
    : window_ms_(static_cast<std::uint64_t>(window.count())), remembered_(std::max<std::size_t>(remembered, 1)) {}

std::optional<KnockCheck::Parts> KnockCheck::parts_of(std::span<const std::uint8_t> knock, std::uint64_t now_ms,
                                                     const std::function<bool(const EndpointId&)>& is_member) {
    if (knock.size() != kKnockSize || knock[0] != kKnockByte) return std::nullopt;
    Parts p;
    std::copy_n(knock.begin() + 1, 32, p.from.bytes.begin());
    for (int i = 0; i < 8; ++i) p.at = (p.at << 8) | knock[33 + i];
    std::copy_n(knock.begin() + 41, kKnockNonceSize, p.nonce.begin());
    {
        std::lock_guard lk(mu_);
        if (!fresh_locked(p, now_ms)) return std::nullopt;
    }
    // Called with mu_ released, so the callback may take its own locks. An empty function admits
    // nobody.
    if (!is_member || !is_member(p.from)) return std::nullopt;
    return p;
}

bool KnockCheck::fresh_locked(const Parts& p, std::uint64_t now_ms) const {
    // Subtracts the smaller time from the larger, as the unsigned difference would otherwise wrap.
    // With a window of 120000 and now_ms 1000000, stamps 880000 to 1120000 pass, both ends
    // included.
    return (p.at > now_ms ? p.at - now_ms : now_ms - p.at) <= window_ms_ && p.at > floor_ms_ && !seen_.contains(p.nonce);
}

std::optional<EndpointId> KnockCheck::named(std::span<const std::uint8_t> knock, std::uint64_t now_ms,
                                            const std::function<bool(const EndpointId&)>& is_member) {
    auto p = parts_of(knock, now_ms, is_member);
    if (!p) return std::nullopt;
    return p->from;
}

std::optional<EndpointId> KnockCheck::check(std::span<const std::uint8_t> knock, const EndpointId& self,
                                            std::uint64_t now_ms, const std::function<bool(const EndpointId&)>& is_member) {
    const auto p = parts_of(knock, now_ms, is_member);
    if (!p) return std::nullopt;
    checked_.fetch_add(1, std::memory_order_relaxed);
    if (!verify(p->from, signed_part(self, knock.first(kSignedEnd)), knock.subspan(kSignedEnd))) return std::nullopt;
    std::lock_guard lk(mu_);
    // Another thread may have taken the same knock meanwhile.
    if (!fresh_locked(*p, now_ms)) return std::nullopt;
    const auto stale_before = now_ms > window_ms_ ? now_ms - window_ms_ : 0;
    // Goes from the oldest stamp up, dropping stale nonces and then making room for one more. A
    // nonce dropped while still in the window raises the floor, or its knock could pass again:
    // with room for 2, holding 100 and 105, a new 110 drops 100 and stamps up to 100 are refused
    // from then on.
    while (!by_time_.empty() && (by_time_.begin()->first < stale_before || by_time_.size() >= remembered_)) {
        if (by_time_.begin()->first >= stale_before) floor_ms_ = std::max(floor_ms_, by_time_.begin()->first);
        seen_.erase(by_time_.begin()->second);
        by_time_.erase(by_time_.begin());
    }
    // Both containers change together, since eviction finds the nonce to forget through by_time_.
    seen_.insert(p->nonce);
    by_time_.emplace(p->at, p->nonce);
    return p->from;
}

}  // namespace tdlib::p2p::detail

/*
 * Turns a peer's address list into a signed datagram and back, and decides whether a decoded one
 * is fresh enough to use. encode_announcement lays out the body and signs it; decode_announcement
 * checks the layout and the signature but not the age. The age is AnnouncementFilter::admit's job,
 * so a receiver decodes first and then asks the filter, which remembers the latest time admitted
 * for a peer under its own mutex.
 */
#include "tdlib/p2p/discovery.hpp"

#include <algorithm>

#include "sign.hpp"

namespace tdlib::p2p {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'T', 'D', 'A', 'N'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kSignatureSize = 64;
// Prefixed to the body both when signing and when verifying, so a signature the same key made over
// other data does not pass as an announcement. Changing it makes peers with the old label refuse
// the new signatures.
constexpr std::string_view kLabel = "tandrel local announcement v1";

std::vector<std::uint8_t> signed_part(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> m(kLabel.size() + body.size());
    std::copy(kLabel.begin(), kLabel.end(), m.begin());
    std::copy(body.begin(), body.end(), m.begin() + static_cast<std::ptrdiff_t>(kLabel.size()));
    return m;
}

}  // namespace

// Layout: magic 4, version 1, id 32, time 8, count 1, then 7 bytes for an IPv4 address or 19 for
// an IPv6 one (family, ip, port), then the signature. One IPv4 address gives 46 + 7 + 64 = 117
// bytes. a.id must be the public key of secret_seed, or decoding fails at the signature.
std::vector<std::uint8_t> encode_announcement(const Announcement& a, const std::array<std::uint8_t, 32>& secret_seed) {
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    out.push_back(kVersion);
    out.insert(out.end(), a.id.bytes.begin(), a.id.bytes.end());
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(a.time_ms >> shift));
    // Addresses past the limit are left out silently; the decoder refuses a larger count outright.
    const auto count = std::min(a.addrs.size(), kMaxAnnouncedAddrs);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& s = a.addrs[i];
        const bool v4 = s.family == SocketAddr::Family::V4;
        out.push_back(v4 ? 4 : 6);
        out.insert(out.end(), s.ip.begin(), s.ip.begin() + (v4 ? 4 : 16));
        out.push_back(static_cast<std::uint8_t>(s.port >> 8));
        out.push_back(static_cast<std::uint8_t>(s.port));
    }
    const auto sig = detail::sign(secret_seed, signed_part(out));
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
}

std::expected<Announcement, std::string> decode_announcement(std::span<const std::uint8_t> d) {
    constexpr std::size_t kFixed = 4 + 1 + 32 + 8 + 1;
    // At least 46 + 64 = 110 bytes, which keeps the fixed offsets below (5, 37, 45) in range and
    // body_end from falling before kFixed.
    if (d.size() < kFixed + kSignatureSize) return std::unexpected("too short");
    if (!std::equal(kMagic.begin(), kMagic.end(), d.begin())) return std::unexpected("not an announcement");
    if (d[4] != kVersion) return std::unexpected("unknown version");
    Announcement a;
    std::copy_n(d.begin() + 5, 32, a.id.bytes.begin());
    for (std::size_t i = 0; i < 8; ++i) a.time_ms = (a.time_ms << 8) | d[37 + i];
    const std::size_t count = d[45];
    if (count > kMaxAnnouncedAddrs) return std::unexpected("too many addresses");
    const auto body_end = d.size() - kSignatureSize;
    std::size_t at = kFixed;
    for (std::size_t i = 0; i < count; ++i) {
        if (at >= body_end) return std::unexpected("truncated");
        const auto fam = d[at++];
        if (fam != 4 && fam != 6) return std::unexpected("unknown address family");
        const std::size_t n = fam == 4 ? 4 : 16;
        // Bounded by body_end, not d.size(), so an address cannot run on into the signature.
        if (at + n + 2 > body_end) return std::unexpected("truncated");
        SocketAddr s;
        s.family = fam == 4 ? SocketAddr::Family::V4 : SocketAddr::Family::V6;
        std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), n, s.ip.begin());
        at += n;
        s.port = static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
        at += 2;
        a.addrs.push_back(s);
    }
    // The count must account for the whole body.
    if (at != body_end) return std::unexpected("trailing bytes");
    // The key is the id carried in the message itself: this proves that the holder of that id
    // signed it, not that it is recent.
    if (!detail::verify(a.id, signed_part(d.first(body_end)), d.subspan(body_end)))
        return std::unexpected("bad signature");
    return a;
}

AnnouncementFilter::AnnouncementFilter(std::chrono::milliseconds window, std::size_t max_peers)
    : window_ms_(static_cast<std::uint64_t>(window.count())), max_peers_(max_peers) {}

// With a window of 1000 ms and now at 5000, a time of 4200 passes (gap 800) and 6100 is refused
// (gap 1100). The larger value is the one subtracted from, since unsigned subtraction would wrap.
bool AnnouncementFilter::admit(const Announcement& a, std::uint64_t now_ms) {
    const auto gap = a.time_ms > now_ms ? a.time_ms - now_ms : now_ms - a.time_ms;
    if (gap > window_ms_) return false;
    std::lock_guard lk(mu_);
    if (auto it = last_.find(a.id); it != last_.end()) {
        // An equal time is refused too, so a second copy of one announcement is dropped.
        if (a.time_ms <= it->second) return false;
        it->second = a.time_ms;
        return true;
    }
    if (last_.size() >= max_peers_) {
        // Entries older than the window no longer stop a replay: the window does. Drop those,
        // else the stalest.
        std::erase_if(last_, [&](const auto& kv) { return kv.second + window_ms_ < now_ms; });
        if (last_.size() >= max_peers_) {
            last_.erase(std::min_element(last_.begin(), last_.end(),
                                         [](const auto& x, const auto& y) { return x.second < y.second; }));
        }
    }
    last_.emplace(a.id, a.time_ms);
    return true;
}

}  // namespace tdlib::p2p

/*
 * Converts endpoint ids and socket addresses to and from text, derives a public key from its seed,
 * and words the library's errors for people. Parsing reports bad input with an empty optional,
 * while a failed key derivation throws. The stream errors pass a lost connection on to
 * CloseReason::to_string, so its cause reads the same wherever it surfaces.
 */
#include "tdlib/p2p/types.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

namespace tdlib::p2p {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // The high half comes first: byte 0xaf gives "af".
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}

// Accepts both letter cases and returns -1 for anything else, which from_hex tests before
// combining digits.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string EndpointId::to_hex() const { return hex(bytes.data(), bytes.size()); }
// Five bytes make ten digits: handy for display, but different ids can share them.
std::string EndpointId::short_hex() const { return hex(bytes.data(), 5); }

std::optional<EndpointId> EndpointId::from_hex(std::string_view h) {
    // The exact length is checked first, so the indexing below stays within the text.
    if (h.size() != 64) return std::nullopt;
    EndpointId id;
    for (std::size_t i = 0; i < 32; ++i) {
        const int a = nibble(h[2 * i]), b = nibble(h[2 * i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        // The first digit supplies the upper four bits: "3F" gives 3 << 4 | 15, which is 63.
        id.bytes[i] = static_cast<std::uint8_t>(a << 4 | b);
    }
    return id;
}

std::size_t EndpointIdHash::operator()(const EndpointId& id) const noexcept {
    std::size_t h;
    // The leading key bytes serve as the hash, since public keys are already well spread. memcpy
    // avoids an unaligned read. The value depends on the machine's byte order, so it should not be
    // stored or sent.
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
}

EndpointId public_key_of(const std::array<std::uint8_t, 32>& seed) {
    EndpointId id;
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t len = id.bytes.size();
    // Everything is judged before the key is freed. EVP_PKEY_free accepts null, so a failed
    // creation takes the same path to the throw.
    const bool ok = k && EVP_PKEY_get_raw_public_key(k, id.bytes.data(), &len) == 1 && len == 32;
    EVP_PKEY_free(k);
    if (!ok) throw std::runtime_error("Ed25519 public key derivation failed");
    return id;
}

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    SocketAddr s;
    s.family = Family::V4;
    // An IPv4 address uses just the first four bytes of `ip`; to_string and is_unspecified look no
    // further for this family.
    std::memcpy(s.ip.data(), a.data(), 4);
    s.port = port;
    return s;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
    SocketAddr s;
    s.family = Family::V6;
    s.ip = a;
    s.port = port;
    return s;
}

// Reads "a.b.c.d:port" or "[v6]:port" with numeric addresses only; names are not resolved. The
// brackets alone decide the family.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    std::string host;
    std::string_view port_text;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // For "[::1]:443" the bracket closes at index 4, a colon must follow at 5, the host is the
        // three characters from 1, and the port text starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        // Splitting at the last colon turns an unbracketed "::1:443" into host "::1", which the
        // IPv4 conversion then rejects.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be consumed, so "80x" fails. The wider type lets 70000 parse, so the
    // range test must come before the narrowing cast; numbers too big even for that set `ec`.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
        return std::nullopt;
    SocketAddr s;
    s.port = static_cast<std::uint16_t>(port);
    if (v6) {
        s.family = Family::V6;
        // inet_pton needs a terminated string, which is why the host was copied out of the view.
        // It stores the bytes in network order.
        if (inet_pton(AF_INET6, host.c_str(), s.ip.data()) != 1) return std::nullopt;
    } else {
        s.family = Family::V4;
        if (inet_pton(AF_INET, host.c_str(), s.ip.data()) != 1) return std::nullopt;
    }
    return s;
}

std::string SocketAddr::to_string() const {
    // The IPv6 length also covers the shorter IPv4 form.
    char buf[INET6_ADDRSTRLEN] = {};
    if (family == Family::V4) {
        inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    // Brackets separate the address's colons from the port's, giving the form that parse() reads.
    return "[" + std::string(buf) + "]:" + std::to_string(port);
}

bool SocketAddr::is_loopback() const noexcept {
    if (family == Family::V4) return ip[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (ip[i] != 0) return false;
    return ip[15] == 1;
}

bool SocketAddr::is_unspecified() const noexcept {
    const std::size_t n = family == Family::V4 ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i)
        if (ip[i] != 0) return false;
    return true;
}

std::string CloseReason::to_string() const {
    switch (kind) {
        case Kind::ApplicationClosed:
            // Code 7 with reason "bye" reads "closed by peer: 7 (bye)"; an empty reason drops the
            // brackets.
            return "closed by peer: " + std::to_string(code) + (reason.empty() ? "" : " (" + reason + ")");
        case Kind::LocallyClosed: return "closed";
        case Kind::TimedOut: return "timed out";
        case Kind::ConnectionLost: return "connection lost: " + reason;
    }
    // Reached only by a value that no case names. Leaving out a default case lets compilers warn
    // when a new kind is added.
    return "closed";
}

std::string ConnectError::to_string() const {
    // What `detail` holds depends on the kind: an endpoint for NoAddress, a protocol name for
    // AlpnRejected.
    switch (kind) {
        case Kind::NoAddress: return "no address to dial for endpoint " + detail;
        case Kind::PinMismatch: return "remote endpoint id mismatch: " + detail;
        case Kind::AlpnRejected: return "peer does not accept the protocol \"" + detail + "\"";
        case Kind::TimedOut: return "connection handshake timed out";
        case Kind::Unreachable: return "peer unreachable: " + detail;
        case Kind::EndpointClosed: return "endpoint closed";
    }
    return "connect failed";
}

std::string WriteError::to_string() const {
    switch (kind) {
        case Kind::Stopped: return "sending stopped by peer: error " + std::to_string(code);
        case Kind::ClosedStream: return "closed stream";
        // The close reason speaks for itself, so nothing is added about writing.
        case Kind::ConnectionLost: return reason.to_string();
    }
    return "write failed";
}

std::string ReadError::to_string() const {
    switch (kind) {
        case Kind::Reset: return "stream reset by peer: error " + std::to_string(code);
        case Kind::ClosedStream: return "closed stream";
        case Kind::ConnectionLost: return reason.to_string();
    }
    return "read failed";
}

std::string ReadExactError::to_string() const {
    switch (kind) {
        // The count comes from RecvStream::read_exact, which sets it for this kind and leaves it 0
        // for the others.
        case Kind::FinishedEarly: return "early eof: stream finished after " + std::to_string(bytes_read) + " bytes";
        case Kind::Reset: return "stream reset by peer: error " + std::to_string(code);
        case Kind::ClosedStream: return "closed stream";
        case Kind::ConnectionLost: return reason.to_string();
    }
    return "read failed";
}

std::string ReadToEndError::to_string() const {
    switch (kind) {
        // Stands for a stream that exceeded the caller's limit in read_to_end; the limit itself is
        // not kept in the error.
        case Kind::TooLong: return "stream too long";
        case Kind::Reset: return "stream reset by peer: error " + std::to_string(code);
        case Kind::ClosedStream: return "closed stream";
        case Kind::ConnectionLost: return reason.to_string();
    }
    return "read failed";
}

}  // namespace tdlib::p2p

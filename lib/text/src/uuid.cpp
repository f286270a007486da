/*
 * Makes, parses and prints UUIDs. Random ids take all their bytes from the kernel and then have
 * the version and variant bits overwritten. Time-ordered ids join a millisecond timestamp, a
 * counter and fresh random bits; timestamp and counter live in one process-wide state behind a
 * mutex, so ids are ordered across threads but not across processes. Parsing picks the spelling by
 * length, strips it to hex digits and does not look at version or variant.
 */
#include "tdlib/text/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tdlib/text/encoding.hpp"
#include "tdlib/text/utf8.hpp"

namespace tdlib::text {
namespace {

// Ids must never come from a weak source, so a random source that does not work ends the
// process rather than handing out guessable ids.
void os_random(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        // May deliver fewer bytes than asked, hence the loop.
        ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fputs("fatal: the operating system's random source failed\n", stderr);
            std::abort();
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

std::uint64_t random_u64() {
    std::uint8_t b[8];
    os_random(b, sizeof b);
    std::uint64_t v = 0;
    for (auto x : b) v = v << 8 | x;
    return v;
}

// 32 hex digits, with hyphens allowed exactly where the hyphenated form has them.
bool parse_digits(std::string_view s, bool hyphenated, Uuid::Bytes& out) {
    std::string digits;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-') return false;
        } else {
            digits.push_back(s[i]);
        }
    }
    auto bytes = hex_decode(digits);
    if (!bytes || bytes->size() != out.size()) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

// The mutex guards both values, which must change together. Starting at -1 sends the first call
// down the new-millisecond path for any clock at or after the epoch.
struct V7State {
    std::mutex mu;
    std::int64_t last_ms = -1;
    std::uint64_t counter = 0;
};

V7State& v7_state() {
    static V7State s;
    return s;
}

}  // namespace

Uuid Uuid::new_v4() {
    Bytes b;
    os_random(b.data(), b.size());
    // Byte 6 carries the version in its high half, so 0xAB becomes 0x4B; byte 8 carries the
    // variant in its top two bits, so 0xFF becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

Uuid Uuid::new_v7() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::int64_t ms;
    std::uint64_t counter;
    {
        // A 42-bit counter after the timestamp keeps ids of one millisecond (or of a clock that
        // stepped back) in creation order; it starts at a random value below half its range.
        auto& st = v7_state();
        std::lock_guard lock(st.mu);
        if (now > st.last_ms) {
            st.last_ms = now;
            // Clearing the top bit leaves at least 2^41 steps before the counter fills.
            st.counter = random_u64() & (kCounterMax >> 1);
        } else if (st.counter == kCounterMax) {
            // A full counter borrows the next millisecond, and later calls stay on it until the
            // clock passes it.
            ++st.last_ms;
            st.counter = random_u64() & (kCounterMax >> 1);
        } else {
            ++st.counter;
        }
        ms = st.last_ms;
        counter = st.counter;
    }
    Bytes b;
    os_random(b.data() + 12, 4);
    const auto ums = static_cast<std::uint64_t>(ms);
    // Big-endian order makes comparing the bytes compare the time first.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ums >> (40 - 8 * i));
    // The counter's high bits go first, so byte order also follows it within one millisecond.
    const std::uint64_t rand_a = counter >> 30;   // 12 bits
    const std::uint64_t rand_b = counter & 0x3FFFFFFF;  // 30 bits
    b[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
    b[7] = static_cast<std::uint8_t>(rand_a);
    b[8] = static_cast<std::uint8_t>(0x80 | (rand_b >> 24));
    b[9] = static_cast<std::uint8_t>(rand_b >> 16);
    b[10] = static_cast<std::uint8_t>(rand_b >> 8);
    b[11] = static_cast<std::uint8_t>(rand_b);
    return Uuid(b);
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
    Bytes b{};
    bool ok = false;
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() == 32) {
        ok = parse_digits(text, false, b);
    } else if (text.size() == 36) {
        ok = parse_digits(text, true, b);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        ok = parse_digits(text.substr(1, 36), true, b);
    } else if (text.size() == kUrn.size() + 36 && starts_with_ignore_ascii_case(text, kUrn)) {
        ok = parse_digits(text.substr(kUrn.size()), true, b);
    }
    if (!ok) return std::unexpected(UuidError{});
    return Uuid(b);
}

// Reads the first six bytes whatever the version, so the result is a time only for version 7 ids.
std::int64_t Uuid::v7_unix_millis() const {
    std::uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = ms << 8 | bytes_[i];
    return static_cast<std::int64_t>(ms);
}

std::string Uuid::to_simple_string() const { return hex_encode(ByteView(bytes_)); }

std::string Uuid::to_string() const {
    std::string s = to_simple_string();
    // Going from the right keeps the remaining positions valid; the hyphens end up at 8, 13, 18
    // and 23.
    for (std::size_t pos : {20u, 16u, 12u, 8u}) s.insert(pos, 1, '-');
    return s;
}

}  // namespace tdlib::text

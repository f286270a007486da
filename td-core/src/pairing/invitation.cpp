/*
 * Words the errors of issuing and consuming pairing invitations, and prepares invitation codes and
 * times for logs. The code itself is replaced by a keyed hash.
 */
#include "td_core/pairing/invitation.hpp"

#include <array>

#include <fmt/format.h>

#include "tdlib/crypto/crypto.hpp"
#include "tdlib/text/encoding.hpp"

namespace td_core::pairing {

// Shared by several error types so that their wording stays the same. An empty reason leaves off
// the colon as well.
std::string unavailable_text(std::string_view why) {
    constexpr std::string_view kText = "pairing invitation service unavailable";
    return why.empty() ? std::string(kText) : fmt::format("{}: {}", kText, why);
}

std::string InvitationIssueError::to_string() const {
    switch (kind) {
        case Kind::NetworkNotStarted: return "network is not started";
        case Kind::Unavailable: return unavailable_text(detail);
        case Kind::Internal: return detail;
        case Kind::Refused: return "this device cannot invite a device now: " + detail;
    }
    return detail;
}

std::string InvitationConsumeError::to_string() const {
    switch (kind) {
        case Kind::NotFound: return "invitation not found on rendezvous";
        case Kind::Expired: return "invitation already expired on rendezvous";
        case Kind::Unavailable: return unavailable_text(detail);
        case Kind::Internal: return fmt::format("internal consume error: {}", detail);
    }
    return detail;
}

std::string invitation_code_log_tag(std::string_view code) {
    // Drawn once, on the first call, and kept until the process ends, so one code has one tag per
    // run. The tag is "inv:" and 12 hex digits from the first 6 bytes.
    static const std::array<std::uint8_t, 32> process_key = tdlib::crypto::random_array<32>();
    const auto mac = tdlib::crypto::hmac_sha256(process_key, tdlib::crypto::as_bytes(code));
    return "inv:" + tdlib::text::hex_encode(std::span<const std::uint8_t>(mac.data(), 6));
}

std::string log_date_time(const tdlib::time::UtcDateTime& at) {
    const auto c = at.civil();
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                  c.second);
    // Integer division cuts instead of rounding: 1,999,999 ns prints ".001", and anything below a
    // millisecond prints no fraction.
    const std::uint32_t ms = c.nanosecond / 1'000'000;
    if (ms != 0) out += fmt::format(".{:03}", ms);
    return out + " UTC";
}

}  // namespace td_core::pairing

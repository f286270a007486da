#pragma once
// Session tokens: compact JSON Web Tokens signed with HMAC-SHA256 under the process's session
// secret, and their verification.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tdlib/async/clock.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::security::claims {

struct SessionTokenClaims {
    std::string iss;
    std::string sub;
    std::int64_t iat = 0;
    std::int64_t exp = 0;
    std::uint32_t pid = 0;
    std::string client_type;
    std::string jti;
    std::uint8_t access_level = 0;
    bool encryption_ready = false;
    friend bool operator==(const SessionTokenClaims&, const SessionTokenClaims&) = default;
};
inline auto json_record(tdlib::json::Tag<SessionTokenClaims>) {
    using tdlib::json::field;
    using C = SessionTokenClaims;
    return tdlib::json::record<C>("SessionTokenClaims", field("iss", &C::iss), field("sub", &C::sub), field("iat", &C::iat),
                                  field("exp", &C::exp), field("pid", &C::pid), field("clientType", &C::client_type),
                                  field("jti", &C::jti), field("accessLevel", &C::access_level),
                                  field("encryptionReady", &C::encryption_ready));
}

inline constexpr std::string_view kIssuer = "tandrel-daemon";
inline constexpr std::string_view kSubject = "frontend";
// A token is still accepted this long past its expiry.
inline constexpr std::int64_t kExpiryLeewaySecs = 60;

using Secret = std::span<const std::uint8_t, 32>;

// The signed compact token: base64url header {"typ":"JWT","alg":"HS256"}, payload and tag.
std::expected<std::string, std::string> sign_session_token(const SessionTokenClaims& claims, Secret secret);

// The claims of a token this process signed and that has not expired; the reason otherwise.
std::expected<SessionTokenClaims, std::string> verify_session_token(std::string_view token, Secret secret,
                                                                    const tdlib::async::ClockPort& clock);

}  // namespace td_webserver::security::claims

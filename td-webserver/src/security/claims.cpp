/*
 * Signs session claims into a compact JWT and checks such tokens on their return. A token is
 * header, payload and HMAC-SHA256 tag, each in base64url and joined by dots, with the tag covering
 * the first two parts as text, so both directions need the same secret. Verification goes from
 * cheap to specific: shape and algorithm, then the tag, and only then the payload with its expiry,
 * issuer, audience and subject. The first check that fails decides the error text.
 */
#include "td_webserver/security/claims.hpp"

#include "tdlib/crypto/crypto.hpp"
#include "tdlib/json/value.hpp"
#include "tdlib/text/encoding.hpp"

namespace td_webserver::security::claims {
namespace {

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

std::string tag_of(std::string_view signing_input, Secret secret) {
    auto tag = tdlib::crypto::hmac_sha256(tdlib::crypto::ByteView(secret.data(), secret.size()), tdlib::crypto::as_bytes(signing_input));
    return tdlib::text::base64url_encode(tdlib::text::ByteView(tag.data(), tag.size()));
}

// One base64url part of the token as a JSON value.
std::optional<tdlib::json::Value> json_part(std::string_view b64) {
    auto raw = tdlib::text::base64url_decode(b64);
    if (!raw) return std::nullopt;
    auto v = tdlib::json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The member `name` of an object (the last one when it repeats), or null.
const tdlib::json::Value* member(const tdlib::json::Value& object, std::string_view name) {
    // `object` must really be an object, which callers test first. The pointer refers into it and
    // lives no longer than it does.
    const tdlib::json::Value* found = nullptr;
    for (const auto& m : object.members())
        if (m.key == name) found = &m.value;
    return found;
}

}  // namespace

std::expected<std::string, std::string> sign_session_token(const SessionTokenClaims& claims, Secret secret) {
    auto payload = tdlib::json::write_compact(claims);
    if (!payload) return std::unexpected(payload.error().to_string());
    std::string out = tdlib::text::base64url_encode(kHeader) + "." + tdlib::text::base64url_encode(*payload);
    // Taken before the second dot is added, since the signed text is exactly `header.payload`.
    const std::string tag = tag_of(out, secret);
    out += ".";
    out += tag;
    return out;
}

std::expected<SessionTokenClaims, std::string> verify_session_token(std::string_view token, Secret secret,
                                                                    const tdlib::async::ClockPort& clock) {
    using Out = std::expected<SessionTokenClaims, std::string>;
    const auto d1 = token.find('.');
    // A missing first dot is carried on as npos, so the next test covers both cases. Exactly two
    // dots are needed: `a.b` and `a.b.c.d` are malformed.
    const auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return Out(std::unexpected("malformed token"));
    auto header = json_part(token.substr(0, d1));
    if (!header || !header->is_object()) return Out(std::unexpected("malformed token header"));
    auto alg = member(*header, "alg");
    // The algorithm is fixed here and the header cannot choose another; a token saying "none"
    // stops before any tag is compared.
    if (!alg || !alg->is_string() || alg->as_string() != "HS256") return Out(std::unexpected("algorithm not allowed"));

    auto given = tdlib::text::base64url_decode(token.substr(d2 + 1));
    // Computed over the text as received, not over re-encoded JSON, so key order and spacing in
    // the payload do not matter.
    auto expected_tag = tdlib::crypto::hmac_sha256(tdlib::crypto::ByteView(secret.data(), secret.size()),
                                                   tdlib::crypto::as_bytes(token.substr(0, d2)));
    // The comparison takes constant time so that its duration does not tell how many leading bytes
    // of a guess were right.
    if (!given || !tdlib::crypto::constant_time_equal(*given, expected_tag)) return Out(std::unexpected("invalid signature"));

    auto payload = json_part(token.substr(d1 + 1, d2 - d1 - 1));
    if (!payload || !payload->is_object()) return Out(std::unexpected("malformed token payload"));

    using NumberKind = tdlib::json::Value::NumberKind;
    auto exp = member(*payload, "exp");
    if (!exp || !exp->is_number() || exp->number_kind() != NumberKind::Unsigned) return Out(std::unexpected("missing or invalid exp"));
    // Rounds down to whole seconds, as plain division rounds towards zero: -1 ms becomes -1, not
    // 0.
    const std::int64_t now = clock.now_ms() / 1000 - (clock.now_ms() % 1000 < 0 ? 1 : 0);
    // An exp beyond INT64_MAX would not survive the signed cast, so it counts as far in the
    // future. The comparison is strict: a token whose exp equals now minus the leeway still
    // passes.
    const bool expired = exp->as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)
                             ? false
                             : static_cast<std::int64_t>(exp->as_unsigned()) < now - kExpiryLeewaySecs;
    if (expired) return Out(std::unexpected("token expired"));

    auto iss = member(*payload, "iss");
    if (!iss || !iss->is_string() || iss->as_string() != kIssuer) return Out(std::unexpected("invalid issuer"));
    // A token that names an audience is refused, be it a string or a non-empty array. A missing
    // aud or an empty array passes this test.
    if (auto aud = member(*payload, "aud"); aud && (aud->is_string() || (aud->is_array() && !aud->elements().empty())))
        return Out(std::unexpected("audience not allowed"));

    // Decoded after the separate checks, so that those failures keep their own messages.
    auto claims = tdlib::json::decode<SessionTokenClaims>(*payload);
    if (!claims) return Out(std::unexpected("invalid claims: " + claims.error().to_string()));
    if (claims->sub != kSubject) return Out(std::unexpected("invalid subject"));
    return std::move(*claims);
}

}  // namespace td_webserver::security::claims

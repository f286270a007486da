/*
 * Finds the session credential in a request's Authorization header or query string and classifies
 * it as none, another scheme or a token. The door selects one of two sets of rules; under both, a
 * header with an invalid value counts as absent.
 */
#include "security/credential.hpp"

#include <optional>

#include "tdlib/text/utf8.hpp"
#include "tdlib/url/form.hpp"

namespace td_webserver::security {
namespace {

constexpr std::string_view kScheme = "Session ";

std::optional<std::string> first_auth(std::string_view query) {
    for (auto& [k, v] : tdlib::url::decode_form(query))
        if (k == "auth") return std::move(v);
    return std::nullopt;
}

// When the strict decoder rejects the query, nothing is found, even if an auth pair stands in it.
// For auth=a&auth=b the result is b, where first_auth gives a.
std::optional<std::string> last_auth(std::string_view query) {
    auto pairs = tdlib::url::decode_form_strict(query);
    if (!pairs) return std::nullopt;
    std::optional<std::string> found;
    for (auto& [k, v] : *pairs)
        if (k == "auth") found = std::move(v);
    return found;
}

}  // namespace

Credential read_credential(const tdlib::http::Request& req, CredentialDoor door) {
    auto header = req.headers.get("authorization");
    if (header && !tdlib::http::is_valid_header_value(*header)) header.reset();
    if (door == CredentialDoor::upgrade) {
        if (header && header->starts_with(kScheme)) return {Credential::Kind::token, std::string(header->substr(kScheme.size()))};
        auto q = req.query();
        auto auth = q ? last_auth(*q) : std::nullopt;
        if (auth && auth->starts_with(kScheme)) return {Credential::Kind::token, auth->substr(kScheme.size())};
        return {};
    }
    std::optional<std::string> credential;
    // A readable header decides alone: if it holds another scheme, the query is not consulted.
    if (header) credential = std::string(*header);
    else if (auto q = req.query()) credential = first_auth(*q);
    if (!credential) return {};
    if (!credential->starts_with(kScheme)) return {Credential::Kind::other_scheme, {}};
    const auto token = tdlib::text::trim(std::string_view(*credential).substr(kScheme.size()));
    // A prefix followed only by blanks counts as no credential.
    if (token.empty()) return {};
    return {Credential::Kind::token, std::string(token)};
}

CredentialDoor door_of(const tdlib::http::Request& req) { return req.path() == "/ws" ? CredentialDoor::upgrade : CredentialDoor::api; }

}  // namespace td_webserver::security

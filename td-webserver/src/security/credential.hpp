#pragma once
// The one reader of the session credential a request presents. The resource routes and the
// WebSocket upgrade read it by rules of their own, which their clients see; the admission's proof
// reads it by the rules of the door the request goes to, so that it proves exactly the requests
// that door would serve.

#include <string>

#include "tdlib/http/http.hpp"

namespace td_webserver::security {

enum class CredentialDoor : std::uint8_t {
    // The resource routes: the readable Authorization header, else the first "auth" query
    // parameter; a credential in another scheme is refused as such; the token is trimmed.
    api,
    // The WebSocket upgrade: the Authorization header when it is a readable "Session " one, else
    // the last "auth" query parameter of a strictly decoded query when it is one; the token is
    // used as found.
    upgrade,
};

struct Credential {
    enum class Kind : std::uint8_t { none, other_scheme, token };
    Kind kind = Kind::none;
    std::string token;  // with Kind::token
};

// "Session " (capital S, one space) and the token.
Credential read_credential(const tdlib::http::Request& req, CredentialDoor door);

// The door a request goes to, by its path.
CredentialDoor door_of(const tdlib::http::Request& req);

}  // namespace td_webserver::security

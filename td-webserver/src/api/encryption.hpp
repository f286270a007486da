#pragma once
// The encryption routes: the profile's encryption state, resuming the session from the secret
// store, locking it, and checking that the stored key can be read.

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::encryption {

struct EncryptionStateResponse {
    bool initialized = false;
    bool session_ready = false;
};
inline auto json_record(tdlib::json::Tag<EncryptionStateResponse>) {
    using tdlib::json::field;
    using R = EncryptionStateResponse;
    return tdlib::json::record<R>("EncryptionStateResponse", field("initialized", &R::initialized),
                                  field("sessionReady", &R::session_ready));
}

struct KeychainAccessResponse {
    bool granted = false;
};
inline auto json_record(tdlib::json::Tag<KeychainAccessResponse>) {
    using tdlib::json::field;
    return tdlib::json::record<KeychainAccessResponse>("KeychainAccessResponse",
                                                       field("granted", &KeychainAccessResponse::granted));
}

// The data of the unlock and lock answers.
struct EncryptionActionResponse {
    bool success = false;
};
inline auto json_record(tdlib::json::Tag<EncryptionActionResponse>) {
    using tdlib::json::field;
    return tdlib::json::record<EncryptionActionResponse>("EncryptionActionResponse",
                                                         field("success", &EncryptionActionResponse::success));
}

boost::asio::awaitable<tdlib::http::Response> get_encryption_state_handler(DaemonApiState state);
// Resumes from the secret store (no passphrase; a request body is never read) and, when a session
// was resumed, announces "encryption.session_ready" on the event hub.
boost::asio::awaitable<tdlib::http::Response> unlock_handler(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> lock_handler(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> verify_keychain_access_handler(DaemonApiState state);

// The four routes (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::encryption

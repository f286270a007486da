/*
 * Serves four routes that read the encryption state, resume or lock the session, and test keychain
 * access. Each handler fetches the facade from the shared state, answers runtime-unavailable if
 * there is none, awaits one facade call and turns its result into an envelope or an API error.
 * Unlock goes further and announces a resumed session on the event hub, so listeners other than
 * the caller learn of it.
 */
#include "api/encryption.hpp"

#include "td_webserver/api/response.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::api::encryption {
namespace {

constexpr const char* kTarget = "td_webserver::api::encryption";

using td_application::facade::encryption::EncryptionFacade;
using td_application::facade::encryption::EncryptionFacadeError;

// Returns a shared pointer that the handler keeps in its coroutine frame, so the facade stays
// alive across the co_await.
std::shared_ptr<EncryptionFacade> facade_of(const DaemonApiState& state) {
    return state.app ? state.app->encryption() : nullptr;
}

tdlib::http::Response facade_unavailable() {
    return ApiError::runtime_unavailable("encryption facade unavailable").response();
}

}  // namespace

boost::asio::awaitable<tdlib::http::Response> get_encryption_state_handler(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto read = facade->state();
    auto current = co_await std::move(read);
    if (!current) co_return ApiError::internal_error(current.error().to_string()).response();
    co_return envelope_response(EncryptionStateResponse{current->initialized, current->session_ready});
}

boost::asio::awaitable<tdlib::http::Response> unlock_handler(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto resume = facade->unlock();
    auto resumed = co_await std::move(resume);
    if (!resumed) {
        const std::string error = resumed.error().to_string();
        TD_WARN(kTarget, "keyring auto-unlock failed", {"error", error});
        co_return ApiError::internal_error("auto-unlock failed: " + error).response();
    }
    // Success holding false is not an error: no session was resumed, so the answer is a normal
    // envelope with success false, and no event is sent.
    if (!*resumed) {
        TD_INFO(kTarget, "encryption not initialized, skipping auto-unlock");
        co_return envelope_response(EncryptionActionResponse{false});
    }
    TD_INFO(kTarget, "encryption session auto-unlocked via keyring");
    // Read once and used for the event, its payload and the answer, so a client can match the
    // answer to the broadcast.
    const std::int64_t ts = envelope_timestamp_ms();
    DaemonWsEvent event{"encryption", "encryption.session_ready", std::nullopt, ts, nlohmann::json{{"ts", ts}}};
    // The session is already resumed at this point, so an event that reaches nobody is logged and
    // does not change the answer.
    if (!state.event_hub.send(std::move(event))) {
        TD_WARN(kTarget, "failed to broadcast encryption.session_ready event — no active subscribers");
    }
    // The answer's "ts" is the event's.
    co_return envelope_json_response_at(tdlib::json::encode(EncryptionActionResponse{true}), ts);
}

boost::asio::awaitable<tdlib::http::Response> lock_handler(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto clear = facade->lock();
    auto cleared = co_await std::move(clear);
    if (!cleared) {
        // A held switch becomes a conflict, which lets a client tell it from the internal error
        // used for other lock failures.
        if (cleared.error().kind == EncryptionFacadeError::Kind::SwitchHeld)
            co_return ApiError::conflict(cleared.error().to_string()).response();
        co_return ApiError::internal_error("failed to lock encryption: " + cleared.error().to_string()).response();
    }
    TD_INFO(kTarget, "encryption session cleared (locked)");
    co_return envelope_response(EncryptionActionResponse{true});
}

boost::asio::awaitable<tdlib::http::Response> verify_keychain_access_handler(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto check = facade->verify_keychain_access();
    auto granted = co_await std::move(check);
    if (!granted) {
        co_return ApiError::internal_error("keychain access check failed: " + granted.error().to_string()).response();
    }
    // A check that ran and found no access is a normal answer with granted false; the error above
    // is for a check that failed to run.
    co_return envelope_response(KeychainAccessResponse{*granted});
}

// The lambdas hold a copy of the state and pass it by value, so each running handler has its own
// copy.
tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    r.route("GET", "/encryption/state", [state](tdlib::http::Request&) { return get_encryption_state_handler(state); })
        .route("POST", "/encryption/unlock", [state](tdlib::http::Request&) { return unlock_handler(state); })
        .route("POST", "/encryption/lock", [state](tdlib::http::Request&) { return lock_handler(state); })
        .route("GET", "/encryption/keychain-access",
               [state](tdlib::http::Request&) { return verify_keychain_access_handler(state); });
    return r;
}

}  // namespace td_webserver::api::encryption

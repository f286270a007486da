/*
 * Turns a request's session token into a point on the steady clock up to which its client counts
 * as proven, or nullopt as soon as one of the checks fails.
 */
#include "api/admission.hpp"

#include "security/credential.hpp"
#include "security/peer_user.hpp"
#include "td_webserver/security/claims.hpp"

namespace td_webserver::api {

tdlib::http::ProofCheck session_proof(DaemonApiState state, std::shared_ptr<tdlib::async::ClockPort> clock) {
    return [state = std::move(state), clock](const tdlib::http::Request& req) -> std::optional<std::chrono::steady_clock::time_point> {
        const auto& security = state.security;
        const auto credential = security::read_credential(req, security::door_of(req));
        if (credential.kind != security::Credential::Kind::token) return std::nullopt;
        auto claims = security::claims::verify_session_token(credential.token, security->session_secret(), *clock);
        if (!claims || !security->is_pid_allowed(claims->pid) || !security::runs_as_local_user(state, req)) return std::nullopt;
        // The proof ends with the session: when the token stops being accepted.
        const auto left = std::chrono::seconds(claims->exp + security::claims::kExpiryLeewaySecs) - std::chrono::milliseconds(clock->now_ms());
        // The expiry is wall-clock time, so what is left of it is carried over to the steady
        // clock: with exp 1000 and the clock at 1010000 ms, 50 seconds remain. Should it have run
        // out since the check, the proof ends now.
        return std::chrono::steady_clock::now() + std::max(left, std::chrono::milliseconds::zero());
    };
}

}  // namespace td_webserver::api

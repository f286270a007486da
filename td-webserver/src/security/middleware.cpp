/*
 * Builds two layers that run before a route's handler. One turns a session credential into a
 * client identity attached to the request, or ends it with 401 or 403; the other counts requests
 * per identity and answers 429. The rate limit reads the ClientId that authentication sets, so
 * authentication has to run first; requests without one share the key "unknown".
 */
#include "security/middleware.hpp"

#include "security/credential.hpp"
#include "security/peer_user.hpp"
#include "td_webserver/security/claims.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::security::middleware {
namespace {

constexpr const char* kTarget = "td_webserver::security::middleware";

tdlib::http::Response error_body(unsigned status, std::string_view body) { return tdlib::http::json_body_response(status, std::string(body)); }

}  // namespace

tdlib::http::Middleware session_auth_middleware(api::DaemonApiState state, std::shared_ptr<tdlib::async::ClockPort> clock) {
    auto security = state.security;
    return [state, security, clock](tdlib::http::Request& req, const tdlib::http::Handler& next) -> boost::asio::awaitable<tdlib::http::Response> {
        const auto credential = read_credential(req, CredentialDoor::api);
        if (credential.kind == Credential::Kind::none) co_return error_body(401, R"({"error":"missing_session_token"})");
        if (credential.kind == Credential::Kind::other_scheme)
            co_return error_body(401, R"({"error":"invalid_auth_scheme","message":"expected 'Session ' prefix; use POST /auth/connect to obtain a session token"})");
        auto claims = claims::verify_session_token(credential.token, security->session_secret(), *clock);
        if (!claims) {
            // The warning is throttled by peer address, so repeated bad tokens do not fill the
            // log. The 401 is sent whether or not the line is written.
            if (auto passed = security->refusal_warnings().admit(refusal_source("token", req)))
                TD_WARN(kTarget, "JWT verification failed", {"error", claims.error()}, {"suppressed", *passed});
            co_return error_body(401, R"({"error":"invalid_session_token"})");
        }
        if (!security->is_pid_allowed(claims->pid)) {
            TD_WARN(kTarget, "PID not in whitelist", {"pid", claims->pid});
            co_return error_body(403, R"({"error":"pid_not_allowed"})");
        }
        // The last check, reached only with a valid token of an allowed pid. It refuses with the
        // same body as the pid check, so only the log tells the two apart.
        auto same_user = peer_is_same_user(state, req);
        if (!co_await std::move(same_user)) co_return error_body(403, R"({"error":"pid_not_allowed"})");
        // Both extensions are set before `next` runs, since the later layers read them from the
        // request.
        req.set_extension(ClientId::from_pid(claims->pid));
        req.set_extension(std::move(*claims));
        co_return co_await next(req);
    };
}


tdlib::http::Middleware rate_limit_middleware(api::DaemonApiState state) {
    auto limiter = state.security->rate_limiter();
    return [limiter](tdlib::http::Request& req, const tdlib::http::Handler& next) -> boost::asio::awaitable<tdlib::http::Response> {
        const auto* client = req.extension<ClientId>();
        if (!limiter->check(client ? client->value : std::string("unknown")))
            co_return tdlib::http::json_body_response(429, R"({"error":"rate_limit_exceeded","retry_after_secs":60})");
        co_return co_await next(req);
    };
}

}  // namespace td_webserver::security::middleware

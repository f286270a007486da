#include "api/admission.hpp"

#include "td_webserver/security/claims.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/form.hpp"

namespace td_webserver::api {

tdlib::http::ProofCheck session_proof(DaemonApiState state, std::shared_ptr<tdlib::async::ClockPort> clock) {
    return [security = state.security, clock](const tdlib::http::Request& req) {
        std::optional<std::string> credential;
        if (auto h = req.headers.get("authorization"); h && tdlib::http::is_valid_header_value(*h)) {
            credential = std::string(*h);
        } else if (auto q = req.query()) {
            for (auto& [k, v] : tdlib::url::decode_form(*q)) {
                if (k == "auth") {
                    credential = std::move(v);
                    break;
                }
            }
        }
        if (!credential || !credential->starts_with("Session ")) return false;
        const auto token = tdlib::text::trim(std::string_view(*credential).substr(8));
        if (token.empty()) return false;
        auto claims = security::claims::verify_session_token(token, security->session_secret(), *clock);
        return claims && security->is_pid_allowed(claims->pid);
    };
}

}  // namespace td_webserver::api

#include "td_webserver/security/middleware.hpp"

namespace td_webserver::security::middleware {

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

/*
 * Answers POST /auth/connect, where a local client shows the daemon's token and gets a signed
 * session token back. The handler first checks that the peer is the same user, then looks for the
 * token in header and query, weighs the address's failure budget, reads the body as form or JSON,
 * and compares the token presented. Only then is the pid allowed and a token signed. The failure
 * counter, the allowed pids and the signing secret are all reached through the shared security
 * state.
 */
#include "security/connect.hpp"

#include "security/peer_user.hpp"
#include "td_webserver/api/routes.hpp"
#include "td_webserver/security/claims.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/http/query.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/encoding.hpp"
#include "tdlib/url/form.hpp"

namespace td_webserver::security::connect {
namespace {

constexpr const char* kTarget = "td_webserver::security::connect";

// A JSON body has no token field; for such requests the token comes from the query or the
// Authorization header.
struct ConnectJson {
    std::uint32_t pid = 0;
    std::string client_type;
};
auto json_record(tdlib::json::Tag<ConnectJson>) {
    using tdlib::json::field;
    return tdlib::json::record<ConnectJson>("ConnectRequest", field("pid", &ConnectJson::pid),
                                            field("clientType", &ConnectJson::client_type))
        .accept_array();
}

tdlib::http::Response invalid_request() { return tdlib::http::json_body_response(400, R"({"error":"invalid_connect_request"})"); }

// When a key repeats the last value wins, and unknown keys are ignored. The pid and clientType are
// required and the pid must parse as 32-bit unsigned; a missing token is left for the handler to
// deal with.
std::optional<ConnectRequest> parse_form(std::string_view body) {
    std::optional<std::string> pid, client_type, token;
    for (auto& [k, v] : tdlib::url::decode_form(body)) {
        if (k == "pid") pid = std::move(v);
        else if (k == "clientType") client_type = std::move(v);
        else if (k == "token") token = std::move(v);
    }
    if (!pid || !client_type) return std::nullopt;
    auto n = tdlib::http::detail::parse_int<std::uint32_t>(*pid);
    if (!n) return std::nullopt;
    return ConnectRequest{*n, std::move(*client_type), std::move(token)};
}

// Here the first match wins, unlike in parse_form().
std::optional<std::string> first_query_value(std::optional<std::string_view> query, std::string_view name) {
    if (!query) return std::nullopt;
    for (auto& [k, v] : tdlib::url::decode_form(*query))
        if (k == name) return std::move(v);
    return std::nullopt;
}

std::optional<std::string> bearer_token(const tdlib::http::Headers& headers) {
    auto h = headers.get("authorization");
    if (!h || !tdlib::http::is_valid_header_value(*h)) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = *h;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!rest.empty()) {
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && !blank(rest[n])) ++n;
        // Blanks at the end leave an empty word, which must not count as a part.
        if (n > 0) parts.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    // Exactly two words, with the scheme in this spelling: `Bearer  abc ` gives `abc`, while
    // `bearer abc` and `Bearer a b` give nothing.
    if (parts.size() != 2 || parts[0] != "Bearer") return std::nullopt;
    return std::string(parts[1]);
}

}  // namespace

tdlib::http::Response unauthorized_response() { return tdlib::http::json_body_response(401, R"({"error":"unauthorized"})"); }

// `state` and `clock` are taken by value and so live in the coroutine frame across each wait.
// `req` is a reference and must stay alive until the coroutine ends.
boost::asio::awaitable<tdlib::http::Response> connect_handler(api::DaemonApiState state, tdlib::http::Request& req,
                                                              std::shared_ptr<tdlib::async::ClockPort> clock) {
    auto security = state.security;
    auto same_user = peer_is_same_user(state, req);
    // A peer that fails this is turned away before the failure budget is touched.
    if (!co_await std::move(same_user)) co_return unauthorized_response();

    std::string content_type;
    if (auto ct = req.headers.get("content-type"); ct && tdlib::http::is_valid_header_value(*ct)) {
        content_type = std::string(*ct);
        // Lower-casing makes the match below ignore case, and matching only the prefix lets
        // parameters such as `; charset=utf-8` follow.
        for (auto& c : content_type)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    const bool form = content_type.starts_with("application/x-www-form-urlencoded");
    auto is_local_token = [&](const std::optional<std::string>& t) {
        return t && tdlib::crypto::constant_time_equal(tdlib::crypto::as_bytes(*t), tdlib::crypto::as_bytes(state.auth_token));
    };

    // Only failed connects are counted, by address, before any body is read. A client that shows
    // the token in its header or query is never refused for them; one that carries it in a form
    // body has that small body read to find out.
    const auto& failures = security->connect_failures();
    const std::optional<std::string> source = req.peer ? std::optional(req.peer->ip) : std::nullopt;
    const bool token_up_front = is_local_token(bearer_token(req.headers)) || is_local_token(first_query_value(req.query(), "token"));
    // Without a peer address there is nothing to count against, so such a request is never over
    // budget. The budget is only asked about here; check() is called in `failed` alone.
    const bool over_budget = source && !token_up_front && !failures->has_room(*source);
    auto rate_limited = [] { return tdlib::http::json_body_response(429, R"({"error":"rate_limit_exceeded","retry_after_secs":60})"); };
    // A form goes on even over budget, as its token may be in the body.
    if (over_budget && !form) co_return rate_limited();
    auto failed = [&](tdlib::http::Response answer) {
        // Over budget, every failure of a form looks the same, a 429, and is not counted again. A
        // form with the right token still gets through.
        if (over_budget) return rate_limited();
        if (source) (void)failures->check(*source);
        return answer;
    };

    auto read = req.read_body();
    auto body = co_await std::move(read);
    if (!body) co_return failed(invalid_request());

    std::optional<ConnectRequest> parsed;
    if (form) {
        parsed = parse_form(*body);
    } else if (auto j = tdlib::json::read<ConnectJson>(*body)) {
        // An absent query token stays empty here, so the header can fill in below.
        parsed = ConnectRequest{j->pid, std::move(j->client_type), first_query_value(req.query(), "token")};
    }
    if (!parsed) co_return failed(invalid_request());

    // A token in the form or query takes precedence, even a wrong one; the header is used only
    // when there is none.
    auto presented = parsed->token ? parsed->token : bearer_token(req.headers);
    if (!is_local_token(presented)) co_return failed(unauthorized_response());

    // Must stay below the token check, or a client without the token could get its pid allowed.
    security->allow_pid(parsed->pid);
    const std::int64_t now_ms = clock->now_ms();
    // Rounds down like the verifier's clock: -1 ms gives -(1000 / 1000) = -1, and -1001 ms gives
    // -(2000 / 1000) = -2.
    const std::int64_t iat = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
    // Sixteen random bytes, written as 32 hex digits, give each token its own id.
    auto jti = tdlib::crypto::random_array<16>();
    // The values are matched to the claims by position, so their order must follow the field order
    // of SessionTokenClaims.
    claims::SessionTokenClaims c{std::string(claims::kIssuer), std::string(claims::kSubject), iat, iat + SESSION_TOKEN_LIFETIME_SECS,
                                 parsed->pid, std::move(parsed->client_type),
                                 tdlib::text::hex_encode(tdlib::text::ByteView(jti.data(), jti.size())), 2, false};
    auto token = claims::sign_session_token(c, security->session_secret());
    // The cause goes to the log, and the client sees only a general error.
    if (!token) {
        TD_ERROR(kTarget, "failed to sign session token", {"error", token.error()});
        co_return tdlib::http::json_body_response(500, R"({"error":"token_generation_failed"})");
    }
    co_return api::routes::json_response(ConnectResponse{std::move(*token), SESSION_TOKEN_LIFETIME_SECS, SESSION_TOKEN_REFRESH_AT_SECS});
}

tdlib::http::Router connect_router(api::DaemonApiState state, std::shared_ptr<tdlib::async::ClockPort> clock) {
    tdlib::http::Router r;
    // The lambda holds its own copies of `state` and `clock`, so the route keeps working after
    // this function returns.
    r.route(
        "POST", "/auth/connect", [state, clock](tdlib::http::Request& req) { return connect_handler(state, req, clock); },
        CONNECT_BODY_LIMIT);
    return r;
}

}  // namespace td_webserver::security::connect

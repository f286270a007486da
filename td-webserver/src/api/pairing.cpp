/*
 * Serves POST /pairing/unpair, which removes a member from the roster by peer id. The router hands
 * each request to a coroutine that reads the body, gets the roster, awaits the revocation and
 * answers 204 or an error.
 */
#include "td_webserver/api/pairing.hpp"

#include <fmt/format.h>

#include "td_webserver/api/body.hpp"
#include "td_webserver/api/response.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::api::pairing {
namespace {
constexpr const char* kTarget = "td_webserver::api::pairing";
}  // namespace

// `state` is taken by value so the coroutine owns its copy while suspended; `req` is a reference
// and must outlive it.
boost::asio::awaitable<tdlib::http::Response> handle_unpair_device(DaemonApiState state, tdlib::http::Request& req) {
    auto body = co_await read_json_body<UnpairDeviceRequest>(req);
    if (!body) co_return body.error().response();
    auto roster = state.app ? state.app->roster() : nullptr;
    if (!roster) co_return ApiError::runtime_unavailable("member roster facade unavailable").response();
    auto revoke = roster->revoke_member(body->peer_id);
    auto revoked = co_await std::move(revoke);
    if (revoked) co_return no_content_response();
    const auto& error = revoked.error();
    TD_ERROR(kTarget, "daemon unpair: revoke member failed", {"error", error.to_string()}, {"peer_id", body->peer_id});
    // Only this kind gets a not-found answer; other failures become internal errors.
    if (error.kind == td_application::MemberRosterError::Kind::NotFound)
        co_return ApiError::not_found(fmt::format("member `{}` not found", body->peer_id)).response();
    co_return ApiError::internal_error(error.to_string()).response();
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    r.route("POST", "/pairing/unpair", [state](tdlib::http::Request& req) { return handle_unpair_device(state, req); });
    return r;
}

}  // namespace td_webserver::api::pairing

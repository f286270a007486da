/*
 * Serves two routes, one reporting how many bytes the application's storage takes up and one
 * emptying its cache. The router copies the state into its lambdas; a handler takes the storage
 * facade from that state, awaits one operation on it and sends the result with a timestamp.
 * Without a facade the answer is a runtime-unavailable error, while a failed operation is logged
 * and answered as an internal error carrying the same text.
 */
#include "td_webserver/api/storage.hpp"

#include <nlohmann/json.hpp>

#include "td_webserver/api/body.hpp"
#include "td_webserver/api/response.hpp"
#include "td_webserver/api/routes.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::api::storage {
namespace {

constexpr const char* kTarget = "td_webserver::api::storage";

using td_application::facade::storage::StorageFacade;

// Null when the state has no application, so the handlers test the result before use. The
// shared_ptr they hold keeps the facade alive across their awaits.
std::shared_ptr<StorageFacade> facade_of(const DaemonApiState& state) { return state.app ? state.app->storage() : nullptr; }

tdlib::http::Response facade_unavailable() { return ApiError::runtime_unavailable("storage facade unavailable").response(); }

// nlohmann's plain json keeps its keys sorted.
tdlib::http::Response sorted_json_response(unsigned status, const nlohmann::json& body) {
    return tdlib::http::json_body_response(status, body.dump());
}

}  // namespace

boost::asio::awaitable<tdlib::http::Response> get_storage_stats_handler(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto measure = facade->stats();
    auto stats = co_await std::move(measure);
    if (!stats) {
        const std::string error = stats.error().to_string();
        TD_ERROR(kTarget, "Failed to compute storage stats", {"error", error});
        co_return routes::internal_error_response(error);
    }
    nlohmann::json data = {{"databaseBytes", stats->database_bytes},
                           {"vaultBytes", stats->vault_bytes},
                           {"cacheBytes", stats->cache_bytes},
                           {"logsBytes", stats->logs_bytes},
                           {"totalBytes", stats->total_bytes}};
    co_return sorted_json_response(200, nlohmann::json{{"data", std::move(data)}, {"ts", envelope_timestamp_ms()}});
}

boost::asio::awaitable<tdlib::http::Response> clear_cache_handler(DaemonApiState state, tdlib::http::Request& req) {
    auto body = co_await read_json_body<ClearCacheRequest>(req);
    if (!body) co_return body.error().response();
    // Tested before the facade is looked up, so an unconfirmed request gets this 400 even while
    // storage is unavailable, and no cache is touched.
    if (!body->confirmed) {
        nlohmann::json error = {{"code", "confirmation_required"}, {"message", "confirmed field must be set to true"}};
        co_return sorted_json_response(400, nlohmann::json{{"error", std::move(error)}, {"ts", envelope_timestamp_ms()}});
    }
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto clear = facade->clear_cache();
    auto freed = co_await std::move(clear);
    if (!freed) {
        const std::string error = freed.error().to_string();
        TD_ERROR(kTarget, "Failed to clear cache", {"error", error});
        co_return routes::internal_error_response(error);
    }
    TD_INFO(kTarget, "Cache cleared via HTTP API", {"freed_bytes", *freed});
    // Freeing 2048 bytes is answered as {"data":{"freedBytes":2048},"ts":...}.
    co_return sorted_json_response(
        200, nlohmann::json{{"data", nlohmann::json{{"freedBytes", *freed}}}, {"ts", envelope_timestamp_ms()}});
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    // The state is copied once into the lambda and again into the coroutine, which therefore does
    // not depend on the lambda's lifetime. The request goes by reference and must outlive the
    // handler.
    r.route("GET", "/storage/stats", [state](tdlib::http::Request&) { return get_storage_stats_handler(state); })
        .route("POST", "/storage/clear-cache",
               [state](tdlib::http::Request& req) { return clear_cache_handler(state, req); });
    return r;
}

}  // namespace td_webserver::api::storage

/*
 * Serves the lifecycle routes, each handler working on its own copy of the API state. Ready and
 * retry both finish by opening the capture gate and then notifying the ready signal, but retry
 * gets there only after the facade reports success, while ready does not touch the facade. A
 * missing gate or signal is skipped, whereas retry and status answer a missing facade as runtime
 * unavailable.
 */
#include "api/lifecycle.hpp"

#include "td_webserver/api/response.hpp"
#include "td_webserver/api/routes.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_webserver::api::lifecycle {
namespace {

constexpr const char* kTarget = "td_webserver::api::lifecycle";

// Null when the state has no app or the app hands out no facade; callers treat both cases alike.
std::shared_ptr<td_application::facade::lifecycle::LifecycleFacade> facade_of(const DaemonApiState& state) {
    return state.app ? state.app->lifecycle() : nullptr;
}

tdlib::http::Response facade_unavailable() {
    return ApiError::runtime_unavailable("lifecycle facade unavailable").response();
}

}  // namespace

boost::asio::awaitable<tdlib::http::Response> lifecycle_ready_handler(DaemonApiState state) {
    if (state.capture_gate) {
        // open() opens the gate and also tells whether it was open before, so a repeated call
        // changes only the log text here; the signal below is notified again.
        if (state.capture_gate->open()) TD_INFO(kTarget, "Clipboard capture gate already open (duplicate lifecycle/ready call)");
        else TD_INFO(kTarget, "Clipboard capture gate opened by GUI lifecycle/ready signal");
    }
    if (state.ready_signal) state.ready_signal->notify();
    co_return no_content_response();
}

boost::asio::awaitable<tdlib::http::Response> lifecycle_retry_handler(DaemonApiState state) {
    auto span = TD_INFO_SPAN(kTarget, "daemon.lifecycle.retry");
    auto in_span = span.enter();
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto retry = facade->retry_to_ready();
    auto done = co_await std::move(retry);
    // A failed retry leaves here, before the gate and the signal are touched, so only a success
    // lets capture start.
    if (!done) co_return routes::internal_error_response(done.error().to_string());
    if (state.capture_gate && !state.capture_gate->open())
        TD_INFO(kTarget, "Clipboard capture gate opened by lifecycle retry");
    if (state.ready_signal) state.ready_signal->notify();
    TD_INFO(kTarget, "Lifecycle retry completed successfully");
    co_return no_content_response();
}

boost::asio::awaitable<tdlib::http::Response> get_lifecycle_status_handler(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    auto read = facade->status();
    const td_core::LifecycleState current = co_await std::move(read);
    co_return record_response(LifecycleStatusResponse{td_core::to_string(current)});
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    r.route("GET", "/lifecycle/status", [state](tdlib::http::Request&) { return get_lifecycle_status_handler(state); })
        .route("POST", "/lifecycle/retry", [state](tdlib::http::Request&) { return lifecycle_retry_handler(state); })
        .route("POST", "/lifecycle/ready", [state](tdlib::http::Request&) { return lifecycle_ready_handler(state); });
    return r;
}

}  // namespace td_webserver::api::lifecycle

#pragma once
// The state every route of the local API receives, cloned per request: small fields and shared
// handles only.

#include <memory>
#include <string>

#include "td_application/facade/app_facade.hpp"
#include "td_core/daemon_signals.hpp"
#include "td_webserver/api/events.hpp"
#include "td_webserver/security/state.hpp"
#include "tdlib/async/clock.hpp"

namespace td_webserver::api {

struct DaemonApiState {
    std::string auth_token;
    tdlib::async::Instant started_at;
    std::shared_ptr<td_application::facade::app_facade::AppFacade> app;
    EventHub event_hub;
    std::shared_ptr<security::SecurityState> security;
    std::shared_ptr<td_core::CaptureGate> capture_gate;
    std::shared_ptr<td_core::ReadySignal> ready_signal;

    // Started now, with a hub of its own; no capture gate or ready signal.
    static DaemonApiState create(std::string auth_token, std::shared_ptr<td_application::facade::app_facade::AppFacade> app,
                                 std::shared_ptr<security::SecurityState> security);
};

}  // namespace td_webserver::api

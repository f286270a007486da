/*
 * Assembles the state handed to the API's handlers, taking the steady-clock time as the start
 * time, creating a new event hub and leaving the last two members null.
 */
#include "td_webserver/api/state.hpp"

namespace td_webserver::api {

DaemonApiState DaemonApiState::create(std::string auth_token,
                                      std::shared_ptr<td_application::facade::app_facade::AppFacade> app,
                                      std::shared_ptr<security::SecurityState> security) {
    return DaemonApiState{std::move(auth_token), std::chrono::steady_clock::now(), std::move(app), new_event_hub(),
                          std::move(security), nullptr, nullptr};
}

}  // namespace td_webserver::api

#pragma once
// GET /upgrade/status and POST /upgrade/ack: how this build relates to the version last
// acknowledged on the profile, and acknowledging it.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_application/facade/upgrade/facade.hpp"
#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::upgrade {

// "kind" first, then the case's members: "current" (fresh_install, no_change), or "from" and
// "to" (upgraded, where "from" is null when unknown; downgraded).
struct UpgradeStatusDto {
    std::string kind;
    std::optional<std::string> current;
    std::optional<std::string> from;
    std::optional<std::string> to;

    // "current" is the build text itself; "from" and "to" are canonical texts.
    static UpgradeStatusDto from_status(const td_application::facade::upgrade::UpgradeStatus& status,
                                        const std::string& build_version);
};
tdlib::json::Json to_json(const UpgradeStatusDto& dto);

struct AckUpgradePayload {
    std::string acknowledged;
};
inline auto json_record(tdlib::json::Tag<AckUpgradePayload>) {
    return tdlib::json::record<AckUpgradePayload>("AckUpgradePayload",
                                                  tdlib::json::field("acknowledged", &AckUpgradePayload::acknowledged));
}

boost::asio::awaitable<tdlib::http::Response> get_upgrade_status_handler(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> ack_upgrade_handler(DaemonApiState state);

// The two routes (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::upgrade

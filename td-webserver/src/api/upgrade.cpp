/*
 * Tells a client how the running build relates to the version known for the profile, and lets it
 * acknowledge that build. Both handlers give the build's version text to the upgrade facade; the
 * status handler then turns the result into a DTO and the DTO into JSON. Both conversions use one
 * test on the kind's name to choose between a current version and a from/to pair.
 */
#include "api/upgrade.hpp"

#include "td_core/build_version.hpp"
#include "td_webserver/api/response.hpp"
#include "tdlib/log/log.hpp"

namespace td_webserver::api::upgrade {
namespace {

constexpr const char* kTarget = "td_webserver::api::upgrade";
using Kind = td_application::facade::upgrade::UpgradeStatus::Kind;

struct KindName {
    Kind kind;
    std::string_view name;
};
// A new kind needs a row here: from_status scans this table for the name, and a kind without a row
// would leave the name empty and fall into the from/to branch.
constexpr KindName kKinds[] = {{Kind::FreshInstall, "fresh_install"},
                               {Kind::Upgraded, "upgraded"},
                               {Kind::NoChange, "no_change"},
                               {Kind::Downgraded, "downgraded"}};

// from_status fills the members by this test and to_json picks the keys by it, so the two cannot
// disagree. The names must stay equal to those in kKinds.
bool carries_current(std::string_view kind) { return kind == "fresh_install" || kind == "no_change"; }

std::shared_ptr<td_application::facade::upgrade::UpgradeFacade> facade_of(const DaemonApiState& state) {
    return state.app ? state.app->upgrade() : nullptr;
}

tdlib::http::Response facade_unavailable() { return ApiError::runtime_unavailable("upgrade facade unavailable").response(); }

}  // namespace

UpgradeStatusDto UpgradeStatusDto::from_status(const td_application::facade::upgrade::UpgradeStatus& status,
                                               const std::string& build_version) {
    UpgradeStatusDto dto;
    for (const auto& k : kKinds)
        if (k.kind == status.kind) dto.kind = std::string(k.name);
    if (carries_current(dto.kind)) {
        dto.current = build_version;
    } else {
        // An earlier version that is not known leaves the member unset, and to_json then writes
        // null instead of dropping the key.
        if (status.from) dto.from = status.from->to_string();
        dto.to = status.to.to_string();
    }
    return dto;
}

tdlib::json::Json to_json(const UpgradeStatusDto& dto) {
    tdlib::json::Json out = tdlib::json::Json::object();
    // An upgrade from 1.2.0 to 1.3.0 becomes {"kind":"upgraded","from":"1.2.0","to":"1.3.0"}.
    out["kind"] = dto.kind;
    if (carries_current(dto.kind)) {
        out["current"] = dto.current.value_or("");
    } else {
        out["from"] = dto.from ? tdlib::json::Json(*dto.from) : tdlib::json::Json(nullptr);
        out["to"] = dto.to.value_or("");
    }
    return out;
}

boost::asio::awaitable<tdlib::http::Response> get_upgrade_status_handler(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    // The same text goes to detect and into the answer, so a reported current version is the one
    // detect was given. It lives in the coroutine frame and so outlasts the await.
    const std::string build(td_core::kBuildVersion);
    auto op = facade->detect(build);
    auto status = co_await std::move(op);
    if (!status) {
        const std::string text = status.error().to_string();
        TD_ERROR(kTarget, "upgrade detect failed", {"error", text});
        co_return ApiError::internal_error(text).response();
    }
    co_return envelope_json_response(to_json(UpgradeStatusDto::from_status(*status, build)));
}

boost::asio::awaitable<tdlib::http::Response> ack_upgrade_handler(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return facade_unavailable();
    const std::string build(td_core::kBuildVersion);
    auto op = facade->acknowledge(build);
    auto done = co_await std::move(op);
    if (!done) {
        const std::string text = done.error().to_string();
        TD_ERROR(kTarget, "upgrade acknowledge failed", {"error", text});
        co_return ApiError::internal_error(text).response();
    }
    // Names the build that was just acknowledged, so the client need not ask for the status again
    // to learn it.
    co_return envelope_response(AckUpgradePayload{build});
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    r.route("GET", "/upgrade/status", [state](tdlib::http::Request&) { return get_upgrade_status_handler(state); })
        .route("POST", "/upgrade/ack", [state](tdlib::http::Request&) { return ack_upgrade_handler(state); });
    return r;
}

}  // namespace td_webserver::api::upgrade

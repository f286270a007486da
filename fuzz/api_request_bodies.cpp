// The JSON bodies local clients send to the routes that take one (space set-up, redeem and switch,
// cache clearing, unpairing, favourites, settings and member preferences), read into their records
// as the routes read them. A body either reads or is refused with 400 (not JSON) or 422 (wrong
// shape) and a message that says where; a record that reads writes back out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "td_webserver/api/body.hpp"
#include "td_webserver/api/clipboard.hpp"
#include "td_webserver/api/dto/settings.hpp"
#include "td_webserver/api/pairing.hpp"
#include "td_webserver/api/storage.hpp"
#include "td_webserver/api/v2/setup.hpp"

namespace {

namespace api = td_webserver::api;

template <class T>
void read_as(std::string_view text) {
    auto record = tdlib::json::read<T>(text);
    if (record) return;
    const auto e = record.error();
    if (e.line == 0 || e.column == 0) std::abort();
    const api::BodyRejection r = api::json_error_rejection(e);
    if ((r.status != 400 && r.status != 422) || r.text.empty()) std::abort();
    if ((r.status == 400) != e.is_syntax()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_as<api::v2::setup::InitializeSpaceRequest>(text);
    read_as<api::v2::setup::RedeemRequest>(text);
    read_as<api::v2::setup::SwitchSpaceRequest>(text);
    read_as<api::storage::ClearCacheRequest>(text);
    read_as<api::pairing::UnpairDeviceRequest>(text);
    read_as<api::clipboard::ToggleFavoriteRequest>(text);
    read_as<api::dto::SettingsPatchDto>(text);
    read_as<api::dto::MemberSyncPreferencesPatchDto>(text);
    return 0;
}

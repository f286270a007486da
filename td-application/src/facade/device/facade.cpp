/*
 * Reports this device's id and display name. The id comes from the identity port and the name from
 * the settings, and a failed settings load is logged rather than returned, so the caller gets a
 * usable answer either way.
 */
#include "td_application/facade/device/facade.hpp"

#include <utility>

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_application::facade::device {
namespace {

constexpr const char* kTarget = "td_application::facade::device";

}  // namespace

DeviceFacade::DeviceFacade(std::shared_ptr<td_core::clipboard::DeviceIdentityPort> identity,
                           std::shared_ptr<td_core::SettingsPort> settings)
    : identity_(std::move(identity)), settings_(std::move(settings)) {}

boost::asio::awaitable<LocalDeviceInfo> DeviceFacade::local_device_info() {
    auto span = TD_INFO_SPAN(kTarget, "local_device_info");
    auto in_span = span.enter();
    std::string name;
    auto loaded = co_await settings_->load();
    if (!loaded) {
        TD_WARN(kTarget, "device facade: settings load failed; using fallback device name",
                {"error", loaded.error().to_string()});
    } else if (loaded->general.device_name) {
        name = std::string(tdlib::text::trim(*loaded->general.device_name));
    }
    // Covers three cases at once: the settings failed to load, no name is set, or the name is only
    // blanks and trims to nothing.
    if (name.empty()) name = std::string(kDefaultDeviceName);
    co_return LocalDeviceInfo{identity_->current_device_id().str(), std::move(name)};
}

}  // namespace td_application::facade::device

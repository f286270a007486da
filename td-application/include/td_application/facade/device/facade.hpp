#pragma once
// Who this device is, for local clients: its id and the name it presents itself with.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/settings/settings_port.hpp"

namespace td_application::facade::device {

// The name used while the settings hold none (or only white space) or cannot be read.
inline constexpr std::string_view kDefaultDeviceName = "Tandrel Device";

struct LocalDeviceInfo {
    std::string peer_id;
    std::string device_name;  // never empty
    friend bool operator==(const LocalDeviceInfo&, const LocalDeviceInfo&) = default;
};

class DeviceFacade {
public:
    DeviceFacade(std::shared_ptr<td_core::clipboard::DeviceIdentityPort> identity,
                 std::shared_ptr<td_core::SettingsPort> settings);

    // Cannot fail: a settings load failure is logged and answered with the default name.
    boost::asio::awaitable<LocalDeviceInfo> local_device_info();

private:
    std::shared_ptr<td_core::clipboard::DeviceIdentityPort> identity_;
    std::shared_ptr<td_core::SettingsPort> settings_;
};

}  // namespace td_application::facade::device

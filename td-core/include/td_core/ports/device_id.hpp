#pragma once
#include "td_core/ids.hpp"

namespace td_core::ports {

// This device's id as resolved at start.
class DeviceIdPort {
public:
    virtual ~DeviceIdPort() = default;
    virtual DeviceId device_id() const = 0;
};

}  // namespace td_core::ports

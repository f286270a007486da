#pragma once
// A device identity that always answers the same id.

#include <string>

#include "td_core/clipboard/storage_ports.hpp"

namespace td_test {

class FixedDevice final : public td_core::clipboard::DeviceIdentityPort {
public:
    explicit FixedDevice(std::string id = "device-1") : id_(std::move(id)) {}
    td_core::DeviceId current_device_id() const override { return td_core::DeviceId(id_); }

private:
    std::string id_;
};

}  // namespace td_test

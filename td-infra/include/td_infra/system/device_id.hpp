#pragma once
#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/ports/device_id.hpp"

namespace td_infra::system::device_id {

// The device id resolved at start, handed out unchanged (also to the capture pipeline).
class FixedDeviceId final : public td_core::ports::DeviceIdPort, public td_core::clipboard::DeviceIdentityPort {
public:
    explicit FixedDeviceId(td_core::DeviceId id) : id_(std::move(id)) {}
    td_core::DeviceId device_id() const override { return id_; }
    td_core::DeviceId current_device_id() const override { return id_; }

private:
    td_core::DeviceId id_;
};

}  // namespace td_infra::system::device_id

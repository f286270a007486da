#pragma once
// Sends one encoded clipboard payload to every paired device at once: encrypted once, one header
// shared by every copy, one task per device, and a count of how each device answered.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "td_application/errors.hpp"
#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/ports/clipboard_sync.hpp"
#include "td_core/ports/local_identity.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/security/cipher_ports.hpp"
#include "td_core/settings/settings_port.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::usecases::clipboard_sync::dispatch_entry {

// The header's device name when neither the settings nor the node identity gives one.
inline constexpr std::string_view kUnknownDeviceName = "unknown-device";

// What a receiving device takes of one message: the payload once opened (its transfer container
// refuses more), and the sealed container as the clipboard frame carries it.
struct DispatchLimits {
    std::uint64_t max_payload_bytes = 134'217'728;
    std::uint64_t max_sealed_bytes = 2'097'152;
};

// A payload beyond the receivers' limits: the size that was over and the limit it broke.
struct Oversized {
    std::uint64_t size_bytes = 0;
    std::uint64_t limit_bytes = 0;
    bool sealed = false;  // the sealed container was over, not the payload itself
    friend bool operator==(const Oversized&, const Oversized&) = default;
};

struct DispatchReport {
    std::uint64_t accepted = 0;
    std::uint64_t duplicate_ignored = 0;
    std::uint64_t offline = 0;
    // Failed otherwise, or the task ended abnormally, or not sent because it was too large.
    std::uint64_t errored = 0;
    // Set when nothing was sent because no receiver would take it.
    std::optional<Oversized> oversized;
    friend bool operator==(const DispatchReport&, const DispatchReport&) = default;
};

struct DispatchEntryPorts {
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses;
    std::shared_ptr<td_core::TransferCipherPort> transfer_cipher;
    std::shared_ptr<td_core::ports::ClipboardDispatchPort> dispatch;
    std::shared_ptr<td_core::clipboard::DeviceIdentityPort> device_identity;
    std::shared_ptr<td_core::ports::LocalIdentityPort> local_identity;
    std::shared_ptr<td_core::SettingsPort> settings;
    std::shared_ptr<tdlib::async::ClockPort> clock;
};

class DispatchEntryUseCase {
public:
    explicit DispatchEntryUseCase(DispatchEntryPorts ports, DispatchLimits limits = {});

    // Fails only before any device is contacted: locked session, other cipher failure, or the
    // paired devices cannot be listed. Every device's own failure is counted in the report; a
    // payload over the limits goes to none and counts every device as errored.
    boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> execute(
        std::string content_hash, td_core::Bytes plaintext, std::uint8_t payload_version);

private:
    boost::asio::awaitable<std::string> device_name();

    DispatchEntryPorts ports_;
    DispatchLimits limits_;
};

}  // namespace td_application::usecases::clipboard_sync::dispatch_entry

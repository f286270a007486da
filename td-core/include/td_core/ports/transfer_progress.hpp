#pragma once
// Progress of one file transfer, reported by the device that fetches a blob to the device that
// provides it, so the provider can show how its outgoing transfer goes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "td_core/ids.hpp"

namespace td_core::ports {

// The order is the wire's: the status byte is the position plus one.
enum class TransferProgressStatus : std::uint8_t { InProgress, Completed, Failed };

// One report as received from a member.
struct TransferProgress {
    DeviceId from_device;
    std::string transfer_id;  // hyphenated lower-case UUID
    std::uint64_t bytes_transferred = 0;
    std::optional<std::uint64_t> total_bytes;  // absent when the sender did not know it
    TransferProgressStatus status = TransferProgressStatus::InProgress;
    friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

class TransferProgressReporter {
public:
    virtual ~TransferProgressReporter() = default;
    // Sends one report to `target`. Failures are logged, never returned: a lost report is
    // followed by the next one.
    virtual boost::asio::awaitable<void> report(DeviceId target, std::string transfer_id, std::uint64_t bytes_transferred,
                                                std::optional<std::uint64_t> total_bytes, TransferProgressStatus status) = 0;
};

}  // namespace td_core::ports

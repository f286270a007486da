#pragma once
// Application events for the host (the local API's clients, or the log when none listens).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace td_core {

// Where new clipboard content came from (not the change origin of the capture itself).
enum class ContentOrigin : std::uint8_t { Local, Remote };

struct ClipboardNewContent {
    std::string entry_id;
    std::string preview;
    ContentOrigin origin = ContentOrigin::Local;
};
struct ClipboardIncomingPending {
    std::string entry_id;
    std::string from_device;
    std::optional<std::uint64_t> total_bytes;  // unknown until the sender says
    std::vector<std::string> filenames;
};
struct TransferStatusChanged {
    std::string transfer_id;
    std::string entry_id;
    std::string status;
    std::optional<std::string> reason;
};
enum class TransferDirection : std::uint8_t { Sending, Receiving };
struct TransferProgress {
    std::string transfer_id;
    std::string peer_id;
    std::optional<std::string> entry_id;
    TransferDirection direction;
    std::uint64_t bytes_transferred;
    std::optional<std::uint64_t> total_bytes;
};

using HostEvent = std::variant<ClipboardNewContent, ClipboardIncomingPending, TransferStatusChanged, TransferProgress>;

struct HostEventError {
    std::string message;
    std::string to_string() const { return message; }
};

class HostEventEmitterPort {
public:
    virtual ~HostEventEmitterPort() = default;
    virtual std::expected<void, HostEventError> emit(const HostEvent& event) = 0;
};

// Holds the current emitter; replaced once the local API starts.
class HostEventEmitterSlot {
public:
    explicit HostEventEmitterSlot(std::shared_ptr<HostEventEmitterPort> emitter) : emitter_(std::move(emitter)) {}
    std::shared_ptr<HostEventEmitterPort> current() const {
        std::shared_lock lock(mutex_);
        return emitter_;
    }
    void replace(std::shared_ptr<HostEventEmitterPort> emitter) {
        std::unique_lock lock(mutex_);
        emitter_ = std::move(emitter);
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<HostEventEmitterPort> emitter_;
};

}  // namespace td_core

#pragma once
// Clipboard entries between paired devices: the header every message carries, sending one
// encrypted message to one peer, the inbound frames the receiver publishes and the decrypted
// notices made from them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "td_core/bytes.hpp"
#include "td_core/errors.hpp"
#include "td_core/ids.hpp"
#include "tdlib/async/broadcast.hpp"

namespace td_core::ports {

// Immutable bytes shared between tasks and broadcast receivers without copying.
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes share_bytes(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

// The header of one clipboard message, as the sender wrote it.
struct ClipboardWireHeader {
    std::uint8_t version = 1;
    // The snapshot hash of what was sent, as the text of a content hash.
    std::string content_hash;
    std::int64_t sent_at_ms = 0;
    std::string origin_device_id;
    std::string origin_device_name;
    std::uint8_t payload_version = 3;
    friend bool operator==(const ClipboardWireHeader&, const ClipboardWireHeader&) = default;
};

// How a peer took a message.
enum class DispatchOutcome { Accepted, DuplicateIgnored };

class ClipboardDispatchPort {
public:
    virtual ~ClipboardDispatchPort() = default;
    // Sends one already encrypted payload to `target` and waits for its answer. An unreachable
    // peer is the error Offline.
    virtual boost::asio::awaitable<std::expected<DispatchOutcome, ClipboardDispatchError>> dispatch(
        DeviceId target, ClipboardWireHeader header, SharedBytes payload) = 0;
};

// One message a space member sent to this device, still encrypted.
struct InboundClipboardFrame {
    // The member whose identity the connection proved; never taken from the header.
    DeviceId peer_device_id;
    ClipboardWireHeader header;
    SharedBytes payload;
};

using InboundFrameReceiver = tdlib::async::broadcast::Receiver<InboundClipboardFrame>;

// Hands out receivers of the inbound frame broadcast.
class ClipboardInboundSubscriptionPort {
public:
    virtual ~ClipboardInboundSubscriptionPort() = default;
    // Sees only frames published after the call.
    virtual InboundFrameReceiver subscribe() = 0;
};

// One decrypted inbound payload.
struct InboundClipboardNotice {
    std::string from_device;
    std::string content_hash;
    SharedBytes plaintext;
};

using InboundNoticeReceiver = tdlib::async::broadcast::Receiver<InboundClipboardNotice>;

}  // namespace td_core::ports

#pragma once
// What the sponsor side announces when a pairing handshake with a joiner ends.

#include <string>
#include <variant>

#include "tdlib/async/broadcast.hpp"

namespace td_core::pairing {

struct JoinerAdmitted {
    std::string joiner_device_id;
    std::string joiner_device_name;
    std::string joiner_identity_fingerprint;
};

struct PairingFailed {
    std::string reason;
};

using PairingCompletionNotice = std::variant<JoinerAdmitted, PairingFailed>;

// Room for 16 notices; a receiver that falls further behind learns how many it lost.
inline constexpr std::size_t kPairingCompletionCapacity = 16;
using PairingCompletionSender = tdlib::async::broadcast::Sender<PairingCompletionNotice>;
using PairingCompletionReceiver = tdlib::async::broadcast::Receiver<PairingCompletionNotice>;

}  // namespace td_core::pairing

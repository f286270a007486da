#pragma once
// The invitations this daemon issued and no joiner has used yet, keyed by code. Kept in memory
// only: a restart forgets them, and the rendezvous service's copy simply expires.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "td_core/ids.hpp"
#include "tdlib/async/mutex.hpp"
#include "tdlib/time/time.hpp"

namespace td_application::pairing_invitation {

enum class PairingInvitationStatus { Pending = 0, Accepted = 1 };

struct PairingInvitation {
    std::string code;
    td_core::DeviceId sponsor_device_id;
    PairingInvitationStatus status = PairingInvitationStatus::Pending;
    tdlib::time::UtcDateTime expires_at;
    tdlib::time::UtcDateTime issued_at;
    friend bool operator==(const PairingInvitation&, const PairingInvitation&) = default;
};

// The invitation a sponsor shows: its code and when it expires.
struct CurrentInvitation {
    std::string code;
    tdlib::time::UtcDateTime expires_at;
    friend bool operator==(const CurrentInvitation&, const CurrentInvitation&) = default;
};

// No timer: an expired invitation stays until it is taken or cleared; the handshake that takes
// it decides it is expired.
class PairingInvitationHolder {
public:
    // Replaces (and drops) an invitation parked under the same code.
    boost::asio::awaitable<void> insert(PairingInvitation invitation);
    // Removes the invitation parked under `code`, whatever the caller then decides.
    boost::asio::awaitable<std::optional<PairingInvitation>> take(std::string code);
    // Removes every invitation; how many there were.
    boost::asio::awaitable<std::size_t> clear();
    boost::asio::awaitable<std::size_t> size();
    // The pending invitation that expires first (of equal expiries, the first met); one whose
    // expiry has passed still counts until it is taken or cleared.
    boost::asio::awaitable<std::optional<CurrentInvitation>> current();

private:
    tdlib::async::Mutex mu_;
    std::unordered_map<std::string, PairingInvitation> by_code_;
};

}  // namespace td_application::pairing_invitation

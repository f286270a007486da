/*
 * Keeps pairing invitations in memory, keyed by their code, behind one asynchronous mutex. Every
 * operation awaits that lock first, so lookup and removal in take() happen as one step and two
 * callers cannot both receive the same invitation.
 */
#include "td_application/pairing_invitation/holder.hpp"

#include <utility>

namespace td_application::pairing_invitation {

boost::asio::awaitable<void> PairingInvitationHolder::insert(PairingInvitation invitation) {
    auto guard = co_await mu_.lock();
    // The key is copied out first because the next line moves the whole invitation, code included,
    // into the map. An invitation with the same code is replaced.
    std::string key = invitation.code;
    by_code_.insert_or_assign(std::move(key), std::move(invitation));
}

boost::asio::awaitable<std::optional<PairingInvitation>> PairingInvitationHolder::take(std::string code) {
    auto guard = co_await mu_.lock();
    auto it = by_code_.find(code);
    if (it == by_code_.end()) co_return std::nullopt;
    PairingInvitation out = std::move(it->second);
    by_code_.erase(it);
    co_return out;
}

boost::asio::awaitable<std::size_t> PairingInvitationHolder::clear() {
    auto guard = co_await mu_.lock();
    const std::size_t n = by_code_.size();
    by_code_.clear();
    co_return n;
}

boost::asio::awaitable<std::size_t> PairingInvitationHolder::size() {
    auto guard = co_await mu_.lock();
    co_return by_code_.size();
}

// Scans for the Pending invitation that expires soonest and returns copies, since the pointer is
// valid only under the lock.
boost::asio::awaitable<std::optional<CurrentInvitation>> PairingInvitationHolder::current() {
    auto guard = co_await mu_.lock();
    const PairingInvitation* earliest = nullptr;
    for (const auto& [code, invitation] : by_code_) {
        if (invitation.status != PairingInvitationStatus::Pending) continue;
        if (!earliest || invitation.expires_at < earliest->expires_at) earliest = &invitation;
    }
    if (!earliest) co_return std::nullopt;
    co_return CurrentInvitation{earliest->code, earliest->expires_at};
}

}  // namespace td_application::pairing_invitation

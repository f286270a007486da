#pragma once
// Records a device as a member of the space, once: an existing row is never overwritten.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "td_core/ports/peers.hpp"

namespace td_application::membership {

class AdmitMemberUseCase {
public:
    explicit AdmitMemberUseCase(std::shared_ptr<td_core::ports::MemberRepositoryPort> members)
        : members_(std::move(members)) {}

    // The stored member; AlreadyAdmitted when the device has a row, whatever its name or
    // fingerprint. The lookup and the write are two calls without a transaction.
    boost::asio::awaitable<std::expected<td_core::SpaceMember, td_core::MembershipError>> execute(
        td_core::SpaceMember member);

private:
    std::shared_ptr<td_core::ports::MemberRepositoryPort> members_;
};

}  // namespace td_application::membership

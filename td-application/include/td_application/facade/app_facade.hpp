#pragma once
// The bundle of application facades that the daemon core and the local API server reach.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <vector>

#include "td_application/errors.hpp"
#include "td_application/facade/roster/facade.hpp"

namespace td_application::facade::app_facade {

class AppFacade {
public:
    // `roster` is absent when the application was assembled without one.
    explicit AppFacade(std::shared_ptr<roster::facade::MemberRosterFacade> roster) : roster_(std::move(roster)) {}

    const std::shared_ptr<roster::facade::MemberRosterFacade>& roster() const { return roster_; }

    // The other members of the space with their presence.
    boost::asio::awaitable<std::expected<std::vector<roster::facade::PeerSnapshot>, MemberRosterError>>
    list_members();

private:
    std::shared_ptr<roster::facade::MemberRosterFacade> roster_;
};

}  // namespace td_application::facade::app_facade

#pragma once
// The bundle of application facades that the daemon core and the local API server reach.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <vector>

#include "td_application/errors.hpp"
#include "td_application/facade/roster/facade.hpp"
#include "td_application/facade/space_setup/facade.hpp"

namespace td_application::facade::app_facade {

class AppFacade {
public:
    // `roster` and `space_setup` are absent when the application was assembled without them.
    explicit AppFacade(std::shared_ptr<roster::facade::MemberRosterFacade> roster,
                       std::shared_ptr<space_setup::facade::SpaceSetupFacade> space_setup = nullptr)
        : roster_(std::move(roster)), space_setup_(std::move(space_setup)) {}

    const std::shared_ptr<roster::facade::MemberRosterFacade>& roster() const { return roster_; }
    const std::shared_ptr<space_setup::facade::SpaceSetupFacade>& space_setup() const { return space_setup_; }

    // The other members of the space with their presence.
    boost::asio::awaitable<std::expected<std::vector<roster::facade::PeerSnapshot>, MemberRosterError>>
    list_members();

private:
    std::shared_ptr<roster::facade::MemberRosterFacade> roster_;
    std::shared_ptr<space_setup::facade::SpaceSetupFacade> space_setup_;
};

}  // namespace td_application::facade::app_facade

/*
 * Lists the roster's peers for callers of the application facade, passing the roster's result
 * through unchanged, or failing with `Unavailable` without one.
 */
#include "td_application/facade/app_facade.hpp"

namespace td_application::facade::app_facade {

boost::asio::awaitable<std::expected<std::vector<roster::facade::PeerSnapshot>, MemberRosterError>>
AppFacade::list_members() {
    if (!roster_) co_return std::unexpected(MemberRosterError{MemberRosterError::Kind::Unavailable, {}});
    co_return co_await roster_->list_peer_snapshots();
}

}  // namespace td_application::facade::app_facade

#pragma once
// Only processes of the daemon's own user may use the local API: the owner of the client's end of
// a loopback connection, asked of the kernel for that one socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"

namespace td_webserver::security {

// The uid owning the TCP socket whose own address is `client` and whose remote address is `server`
// (IPv4 or IPv6), or nothing when the kernel knows no such socket. One netlink request for that
// address pair: its cost does not grow with the number of sockets on the machine.
std::optional<std::uint32_t> socket_owner_uid(const tdlib::http::SocketAddress& client, const tdlib::http::SocketAddress& server);

// True when the request's peer runs as the state's local user. Looked up once per connection; a
// refusal logs WARN "local API request from another user refused".
boost::asio::awaitable<bool> peer_is_same_user(const api::DaemonApiState& state, tdlib::http::Request& req);

// The same, at once: the kernel answers the one lookup within the call. Nothing is logged.
bool runs_as_local_user(const api::DaemonApiState& state, const tdlib::http::Request& req);

// The key a refused request's warning is throttled by: what was refused and the peer's address.
std::string refusal_source(std::string_view kind, const tdlib::http::Request& req);

}  // namespace td_webserver::security

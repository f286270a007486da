#pragma once
// The awaitable result the peer repositories' ports speak.

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace td_infra::db::repositories {

template <class T, class E>
using PeerTask = boost::asio::awaitable<std::expected<T, E>>;

}  // namespace td_infra::db::repositories

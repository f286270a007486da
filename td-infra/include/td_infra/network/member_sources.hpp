#pragma once
// Where members' connections last came from, kept across starts. Loaded before the endpoint binds,
// so that a member is let in before strangers at its address from the first connection after a
// start; written as members prove their keys from addresses (once an hour at most per member and
// address, so a busy member costs no write per connection).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "td_infra/db/repositories/member_source_repo.hpp"
#include "td_infra/network/member_keys.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/p2p/types.hpp"

namespace td_infra::network {

class MemberSourceBook : public std::enable_shared_from_this<MemberSourceBook> {
public:
    MemberSourceBook(std::shared_ptr<db::repositories::SqliteMemberSourceRepository> repo,
                     std::shared_ptr<MemberKeyCache> keys, std::shared_ptr<const tdlib::async::ClockPort> clock,
                     std::chrono::milliseconds rewrite_after = std::chrono::hours(1));

    // The stored addresses, least recently seen first (none when they cannot be read: the log
    // says so); later writes run on the caller's executor.
    boost::asio::awaitable<std::vector<boost::asio::ip::address>> load();
    // A member proved `remote` from `from`: stored for the next start. Never waits (the write is
    // a task of its own); a key that is no member's is not stored.
    void seen(const tdlib::p2p::EndpointId& remote, const boost::asio::ip::address& from);

private:
    static boost::asio::awaitable<void> write(std::shared_ptr<MemberSourceBook> self, std::string device,
                                              std::string address);

    std::shared_ptr<db::repositories::SqliteMemberSourceRepository> repo_;
    std::shared_ptr<MemberKeyCache> keys_;
    std::shared_ptr<const tdlib::async::ClockPort> clock_;
    std::chrono::milliseconds rewrite_after_;
    std::mutex mu_;
    std::optional<tdlib::async::Executor> ex_;
    // When each (device, address) was last written in this run; bounded, cleared when full.
    std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> written_;
};

}  // namespace td_infra::network

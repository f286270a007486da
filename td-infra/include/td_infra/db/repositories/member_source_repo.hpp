#pragma once
// SQLite record of the addresses space members' connections last came from, per member: what the
// endpoint's doors let in before strangers from the first connection after a start.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

class SqliteMemberSourceRepository {
public:
    // `per_member`: the most recently seen addresses kept for one member; `in_all`: at most this
    // many handed out by `load`.
    explicit SqliteMemberSourceRepository(DbPool pool, std::size_t per_member = 8, std::size_t in_all = 256)
        : pool_(std::move(pool)), per_member_(per_member), in_all_(in_all) {}

    // The addresses current space members were last seen at, the least recently seen first;
    // rows of devices that are no longer members are deleted.
    boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> load();
    // `device` came from `address` (its text) at `seen_at` (Unix seconds); its older addresses
    // beyond the most recent `per_member` go.
    boost::asio::awaitable<std::expected<void, std::string>> record(const std::string& device,
                                                                    const std::string& address, std::int64_t seen_at);

private:
    DbPool pool_;
    std::size_t per_member_;
    std::size_t in_all_;
};

}  // namespace td_infra::db::repositories

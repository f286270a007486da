/*
 * Keeps a bounded set of addresses for each member device in the member_source table. Recording an
 * address also trims that device's rows to per_member_, and loading drops rows of devices absent
 * from space_member before returning at most in_all_ addresses. Each method packs copies of its
 * inputs into a job and awaits it on the blocking pool.
 */
#include "td_infra/db/repositories/member_source_repo.hpp"

#include "db/repo_support.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using detail::Outcome;

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> SqliteMemberSourceRepository::load() {
    auto job = [pool = pool_, in_all = static_cast<std::int64_t>(in_all_)]() -> Outcome<std::vector<std::string>> {
        // Runs before the select so that devices no longer in space_member use up none of the
        // in_all places.
        TD_DB_CHECK(detail::execute_one(
            pool, "DELETE FROM member_source WHERE device_id NOT IN (SELECT device_id FROM space_member)"));
        TD_DB_TRY(auto conn, pool.get());
        // The inner query picks the newest rows and the outer one turns them oldest first. With a
        // limit of 2 and seen_at values 10, 20 and 30, the result is the address of 20, then that
        // of 30.
        TD_DB_TRY(auto s, conn->prepare("SELECT address FROM (SELECT address, seen_at FROM member_source "
                                        "ORDER BY seen_at DESC, address LIMIT ?) ORDER BY seen_at, address"));
        TD_DB_CHECK(s.bind_all(in_all));
        return detail::collect<std::string>(s, [](const sql::Statement& row) -> Outcome<std::string> {
            TD_DB_TRY(auto address, row.get_text(0));
            return address;
        });
    };
    co_return co_await detail::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> SqliteMemberSourceRepository::record(const std::string& device,
                                                                                            const std::string& address,
                                                                                            std::int64_t seen_at) {
    auto job = [pool = pool_, device, address, seen_at,
                keep = static_cast<std::int64_t>(per_member_)]() -> Outcome<void> {
        TD_DB_CHECK(detail::execute_one(pool,
                                        "INSERT INTO member_source (device_id, address, seen_at) VALUES (?, ?, ?) "
                                        "ON CONFLICT (device_id, address) DO UPDATE SET seen_at = excluded.seen_at",
                                        device, address, seen_at));
        // Follows the insert so that the new row counts towards the limit. With keep 2 and times
        // 10, 20 and 30 the row of 10 goes, so an address recorded with an old seen_at can be
        // dropped at once.
        TD_DB_CHECK(detail::execute_one(pool,
                                        "DELETE FROM member_source WHERE device_id = ? AND address NOT IN "
                                        "(SELECT address FROM member_source WHERE device_id = ? "
                                        "ORDER BY seen_at DESC, address LIMIT ?)",
                                        device, device, keep));
        return {};
    };
    co_return co_await detail::on_blocking_pool(std::move(job));
}

}  // namespace td_infra::db::repositories

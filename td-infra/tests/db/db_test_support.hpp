#pragma once
// Shared helpers of the database tests: a migrated database file in a temporary directory.

#include <gtest/gtest.h>


#include <stdexcept>
#include <string>

#include "td_infra/db/migrations.hpp"
#include "td_infra/db/pool.hpp"
#include "support/run.hpp"
#include "td_test/temp_dir.hpp"

namespace td_infra::db::testing {

// Runs one port operation to completion.
template <class T>
T block_on(boost::asio::awaitable<T> op) {
    return td_infra_test::run(std::move(op));
}

inline std::string key_of(std::size_t migration_number) {
    return version_key(embedded_migrations()[migration_number - 1].name);
}

inline std::int64_t scalar(tdlib::sqlite::Connection& c, const std::string& sql) {
    auto v = c.query_int(sql);
    EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
    return v.value_or(-1);
}

inline std::string text(tdlib::sqlite::Connection& c, const std::string& sql) {
    auto v = c.query_text(sql);
    EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
    return v.value_or("<error>");
}

inline void exec(tdlib::sqlite::Connection& c, const std::string& sql) {
    auto r = c.execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

// A connection with the pool's pragmas, for building legacy databases step by step.
inline tdlib::sqlite::Connection open_plain(const std::string& path) {
    auto c = tdlib::sqlite::Connection::open(path).value();
    EXPECT_TRUE(SqlitePragmaCustomizer().on_acquire(c).has_value());
    return c;
}

inline void migrate_up_to(tdlib::sqlite::Connection& c, std::size_t migration_number) {
    auto r = run_pending_migrations(c, key_of(migration_number));
    ASSERT_TRUE(r.has_value()) << r.error();
}

inline InitOptions fast_options() {
    InitOptions o;
    o.pool.connection_timeout = std::chrono::milliseconds(300);
    o.pool.retry_delay = std::chrono::milliseconds(10);
    return o;
}

// A fully migrated pool over a fresh file.
class MigratedDb : public ::testing::Test {
protected:
    // Built in the constructor so that fixtures deriving from this one can use the pool in
    // their member initialisers.
    MigratedDb() {
        auto p = init_db_pool((dir / "tandrel.db").string(), fast_options());
        if (!p) throw std::runtime_error(p.error());
        pool.emplace(std::move(*p));
    }
    PooledConnection conn() { return pool->get().value(); }

    td_test::TempDir dir;
    std::optional<DbPool> pool;
};

}  // namespace td_infra::db::testing

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "db_test_support.hpp"
#include "td_test/log_capture.hpp"

namespace db_pool_test {

using namespace td_infra::db;
using namespace td_infra::db::testing;
using namespace std::chrono_literals;

TEST_F(MigratedDb, EveryPooledConnectionHasThePragmasAndWal) {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 10; ++i) {
        auto c = pool->get();
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        EXPECT_EQ(scalar(**c, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(scalar(**c, "PRAGMA busy_timeout"), 5000);
        EXPECT_EQ(text(**c, "PRAGMA journal_mode"), "wal");
        held.push_back(std::move(*c));
    }
    EXPECT_EQ(pool->state().connections, 10u);
    EXPECT_EQ(pool->state().idle, 0u);

    // An eleventh check-out waits for the injected time, then fails with the pool's error.
    auto eleventh = pool->get();
    ASSERT_FALSE(eleventh.has_value());
    EXPECT_EQ(eleventh.error().to_string(), "timed out waiting for connection");

    held.pop_back();
    EXPECT_TRUE(pool->get().has_value());
}

TEST(Pool, WaitingCheckoutGetsAConnectionReturnedInTime) {
    td_test::TempDir dir;
    PoolOptions o;
    o.max_size = o.min_idle = 1;
    o.connection_timeout = 2s;
    auto pool = DbPool::build((dir / "db").string(), o).value();
    auto first = std::make_optional(pool.get().value());
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        first.reset();
    });
    EXPECT_TRUE(pool.get().has_value());
    releaser.join();
}

TEST(Pool, TryGetTakesOnlyAnIdleConnectionAndNeverWaits) {
    td_test::TempDir dir;
    PoolOptions o;
    o.max_size = 2;
    o.min_idle = 1;
    o.connection_timeout = 2s;
    auto pool = DbPool::build((dir / "db").string(), o).value();
    ASSERT_EQ(pool.state().connections, 1u);
    auto idle = pool.try_get();
    ASSERT_TRUE(idle.has_value());
    // Room for a second connection, but none idle: none is opened for it, and it does not wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.try_get().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(pool.state().connections, 1u);
    idle.reset();
    EXPECT_FALSE(pool.try_get(1).has_value()) << "the one idle connection is left";
    EXPECT_TRUE(pool.try_get().has_value());
    pool.close();
    EXPECT_FALSE(pool.try_get().has_value());
}

namespace {

class FailingCustomizer final : public ConnectionCustomizer {
public:
    std::string_view name() const override { return "Failing"; }
    tdlib::sqlite::Result<void> on_acquire(tdlib::sqlite::Connection& conn) const override {
        ++calls;
        return conn.execute_batch("PRAGMA no_such_thing = 1; SELECT * FROM missing_table");
    }
    mutable std::atomic<int> calls{0};
};

}  // namespace

TEST(Pool, FailingHookFailsBuildingAfterTheWaitWithItsError) {
    td_test::TempDir dir;
    InitOptions o = fast_options();
    auto hook = std::make_shared<FailingCustomizer>();
    o.pool.customizer = hook;
    auto pool = init_db_pool((dir / "db").string(), o);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error(),
              "Failed to initialize DB: Failed to create database pool: timed out waiting for connection: "
              "no such table: missing_table");
    EXPECT_GT(hook->calls.load(), 1);  // retried until the wait ran out
}

TEST(Pool, ConnectionsAreReplacedAfterTheirLifetime) {
    td_test::TempDir dir;
    PoolOptions o;
    o.max_size = o.min_idle = 1;
    o.max_lifetime = 100ms;
    o.reaper_interval = 20ms;
    auto pool = DbPool::build((dir / "db").string(), o).value();
    {
        auto c = pool.get().value();
        exec(*c, "CREATE TEMP TABLE marker (x INTEGER)");  // lives only as long as this connection
    }
    std::this_thread::sleep_for(250ms);
    auto c = pool.get().value();
    EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'"), 0);
    EXPECT_EQ(pool.state().connections, 1u);
}

TEST(Pool, IdleConnectionsAreReapedAndToppedUp) {
    td_test::TempDir dir;
    PoolOptions o;
    o.max_size = o.min_idle = 2;
    o.idle_timeout = 50ms;
    o.reaper_interval = 20ms;
    auto pool = DbPool::build((dir / "db").string(), o).value();
    {
        auto c = pool.get().value();
        exec(*c, "CREATE TEMP TABLE marker (x INTEGER)");
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.state().idle, 2u);
    auto a = pool.get().value();
    auto b = pool.get().value();
    EXPECT_EQ(scalar(*a, "SELECT COUNT(*) FROM temp.sqlite_master") + scalar(*b, "SELECT COUNT(*) FROM temp.sqlite_master"), 0);
}

// Commits only note that the WAL has grown; the pool's own thread copies it back into the
// database. With SQLite's automatic checkpoint (a thousand pages) these few commits would stay
// in the WAL, and with the inline fallback the committing connection copies them at once.
TEST(Pool, WalIsCheckpointedByThePoolNotByTheCommits) {
    for (const std::size_t factor : {std::size_t{1000}, std::size_t{1}}) {
        SCOPED_TRACE(factor);
        td_test::TempDir dir;
        const auto path = dir / "db";
        PoolOptions o;
        o.max_size = o.min_idle = 1;
        o.checkpoint_pages = 8;
        o.inline_checkpoint_factor = factor;
        auto pool = DbPool::build(path.string(), o).value();
        auto c = pool.get().value();
        exec(*c, "PRAGMA journal_mode = WAL");
        exec(*c, "CREATE TABLE t (b BLOB)");
        for (int i = 0; i < 64; ++i) exec(*c, "INSERT INTO t VALUES (zeroblob(4000))");
        if (factor == 1) {
            EXPECT_GE(std::filesystem::file_size(path), 64u * 4000u);
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::filesystem::file_size(path) < 64u * 4000u && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GE(std::filesystem::file_size(path), 64u * 4000u);
        EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM t"), 64);
    }
}

TEST(Pool, MemoryPathGivesEveryConnectionItsOwnDatabase) {
    auto pool = init_db_pool(":memory:", fast_options());
    ASSERT_TRUE(pool.has_value()) << pool.error();
    std::vector<PooledConnection> held;
    int with_schema = 0;
    for (int i = 0; i < 10; ++i) {
        held.push_back(pool->get().value());
        with_schema += scalar(*held.back(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'clipboard_entry'") > 0;
    }
    EXPECT_EQ(with_schema, 1);
}

// Another connection holding the write lock does not keep an up-to-date database from starting.
TEST_F(MigratedDb, StartsWhileAnotherConnectionHoldsTheWriteLock) {
    auto writer = open_plain((dir / "tandrel.db").string());
    exec(writer, "BEGIN IMMEDIATE");
    auto again = init_db_pool((dir / "tandrel.db").string(), fast_options());
    EXPECT_TRUE(again.has_value()) << again.error();
    exec(writer, "ROLLBACK");
}

// A connection given back inside a transaction is closed (its transaction rolled back) instead
// of being handed to the next user.
TEST_F(MigratedDb, ConnectionReturnedInsideATransactionIsDiscarded) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    (void)logs->take();
    const auto before = pool->state().connections;
    {
        auto c = conn();
        exec(*c, "BEGIN IMMEDIATE; CREATE TABLE left_open (x INTEGER)");
    }
    EXPECT_EQ(pool->state().connections, before - 1);
    const auto events = logs->take();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const td_test::CapturedEvent& e) {
        return e.level == tdlib::log::Level::Error &&
               e.message == "Pooled connection returned inside a transaction; discarding it";
    }));
    // Its write was rolled back, and the lock went with it.
    auto other = conn();
    EXPECT_EQ(scalar(*other, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'left_open'"), 0);
    exec(*other, "BEGIN IMMEDIATE; ROLLBACK");
}

// Closing the pool closes every connection, the checked-out one when it comes back: the last
// close checkpoints the WAL and removes its files.
TEST_F(MigratedDb, CloseReleasesEveryConnectionAndTheWalFiles) {
    const auto db = dir / "tandrel.db";
    auto held = std::make_optional(conn());
    exec(**held, "CREATE TABLE kept (x INTEGER); INSERT INTO kept VALUES (7)");
    pool->close();
    EXPECT_EQ(pool->state().connections, 1u);
    EXPECT_FALSE(pool->get().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "tandrel.db-wal"));
    held.reset();
    EXPECT_EQ(pool->state().connections, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "tandrel.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tandrel.db-shm"));
    auto plain = open_plain(db.string());
    EXPECT_EQ(scalar(plain, "SELECT x FROM kept"), 7);
}

}  // namespace db_pool_test

#pragma once
// The shared pool of SQLite connections every repository works through, and the start-up step that
// opens the database, switches it to WAL, builds the pool and brings the schema up to date.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tdlib/sqlite/sqlite.hpp"

namespace td_infra::db {

struct PoolError {
    enum class Kind { Timeout, Closed };
    Kind kind = Kind::Timeout;
    std::string last_error;  // why the latest connection attempt failed, when one did

    std::string to_string() const;
};

// Runs on every newly opened connection before the pool accepts it.
class ConnectionCustomizer {
public:
    virtual ~ConnectionCustomizer() = default;
    virtual std::string_view name() const = 0;
    virtual tdlib::sqlite::Result<void> on_acquire(tdlib::sqlite::Connection& conn) const = 0;
};

// busy_timeout = 5000 then foreign_keys = ON, in that order.
class SqlitePragmaCustomizer final : public ConnectionCustomizer {
public:
    std::string_view name() const override { return "SqlitePragmaCustomizer"; }
    tdlib::sqlite::Result<void> on_acquire(tdlib::sqlite::Connection& conn) const override;
};

struct PoolOptions {
    std::size_t max_size = 10;
    std::size_t min_idle = 10;
    std::chrono::milliseconds connection_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds reaper_interval{std::chrono::seconds(30)};
    // Pause between failed attempts to open a connection.
    std::chrono::milliseconds retry_delay{std::chrono::milliseconds(100)};
    // Once a commit leaves at least this many pages in the WAL, the pool's maintenance thread
    // copies them back into the database, so no writer waits for a checkpoint (0: SQLite's own
    // automatic checkpoint). Should that thread fall behind by `inline_checkpoint_factor` times
    // as many, the committing connection checkpoints itself, which keeps the WAL bounded.
    std::size_t checkpoint_pages = 1000;
    std::size_t inline_checkpoint_factor = 16;
    std::shared_ptr<const ConnectionCustomizer> customizer = std::make_shared<SqlitePragmaCustomizer>();
};

namespace detail {
struct PoolShared;
struct PoolOwner;
struct Slot;
}  // namespace detail

// A checked-out connection; it goes back to the pool when this guard is dropped. One returned
// inside a transaction is closed instead (rolling the transaction back) and logged as an error.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&&) = delete;
    PooledConnection(const PooledConnection&) = delete;
    ~PooledConnection();

    tdlib::sqlite::Connection& operator*() const;
    tdlib::sqlite::Connection* operator->() const { return &**this; }

private:
    friend class DbPool;
    PooledConnection(std::shared_ptr<detail::PoolShared> pool, std::unique_ptr<detail::Slot> slot);
    std::shared_ptr<detail::PoolShared> pool_;
    std::unique_ptr<detail::Slot> slot_;
};

// Shared handle to the pool; copies share it and the last one closes every idle connection.
class DbPool {
public:
    // Opens min_idle connections and waits for them up to connection_timeout.
    static std::expected<DbPool, PoolError> build(std::string path, PoolOptions options = {});

    // Waits up to connection_timeout for a free connection; each is tested with "SELECT 1" first.
    std::expected<PooledConnection, PoolError> get() const;
    // An idle connection if more than `leave_idle` are idle now (tested like get's), else none:
    // never waits and never opens one. For work that can use more connections but must not hold
    // up others for them.
    std::optional<PooledConnection> try_get(std::size_t leave_idle = 0) const;

    // Closes every idle connection now and every checked-out one when it comes back; later
    // check-outs fail with `Closed`. The last connection to close checkpoints the WAL and removes
    // the "-wal" and "-shm" files.
    void close() const;

    struct State {
        std::size_t connections = 0;  // open, idle or checked out
        std::size_t idle = 0;
    };
    State state() const;
    const std::string& path() const;

private:
    explicit DbPool(std::shared_ptr<detail::PoolOwner> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<detail::PoolOwner> owner_;
};

struct InitOptions {
    PoolOptions pool;
};

// Creates the parent directory, sets WAL on a one-off connection, builds the pool, applies the
// pending migrations and repairs legacy rows. Failure texts are the exact start-up messages.
std::expected<DbPool, std::string> init_db_pool(const std::string& path, InitOptions options = {});

}  // namespace td_infra::db

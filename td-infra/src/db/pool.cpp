/*
 * Hands out SQLite connections from a bounded, shared set and prepares the database before first
 * use. init_db_pool creates the file, switches it to WAL, builds the pool, then runs migrations on
 * a connection borrowed from it. A borrowed connection goes back to the idle list when its
 * PooledConnection is destroyed, or is closed if it can't be reused. A background thread
 * checkpoints the WAL when commits report that it has grown, and periodically retires old
 * connections and refills the idle list. One mutex guards the counters and the list, another the
 * thread's wake-up flags; connections are opened and closed outside both.
 */
#include "td_infra/db/pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "td_infra/db/migrations.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/fs/unique_fd.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::db {

namespace sql = tdlib::sqlite;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "td_infra::db::pool";
// Failed connection attempts are reported under the pool's own target.
constexpr std::string_view kPoolTarget = "td_infra::db::pool::connections";
}  // namespace

std::string PoolError::to_string() const {
    if (kind == Kind::Closed) return "connection pool is closed";
    if (last_error.empty()) return "timed out waiting for connection";
    return fmt::format("timed out waiting for connection: {}", last_error);
}

sql::Result<void> SqlitePragmaCustomizer::on_acquire(sql::Connection& conn) const {
    // Both settings belong to the connection, not the database file, so every new connection needs
    // them. With 5000 ms, a statement that meets a lock keeps retrying for about five seconds
    // before it fails as busy.
    if (auto r = conn.execute_batch("PRAGMA busy_timeout = 5000"); !r) {
        TD_WARN(kTarget, "Failed to set busy_timeout", {"error", r.error().message});
        return r;
    }
    // SQLite normally leaves foreign key enforcement off until a connection asks for it. An error
    // returned from here makes open_one reject the connection.
    if (auto r = conn.execute_batch("PRAGMA foreign_keys = ON"); !r) {
        TD_WARN(kTarget, "Failed to set foreign_keys=ON", {"error", r.error().message});
        return r;
    }
    return {};
}

namespace detail {

// `created` stays fixed and decides the lifetime; `idle_since` is reset on each return to the pool
// and decides the idle timeout.
struct Slot {
    sql::Connection conn;
    Clock::time_point created;
    Clock::time_point idle_since;
};

// Each PooledConnection holds a shared_ptr to this, so one that outlives the pool can still be
// given back. `path` and `options` are set before any other thread sees the object and not changed
// afterwards, which is why they are read without a lock.
struct PoolShared {
    std::string path;
    PoolOptions options;

    std::mutex mutex;
    std::condition_variable available;
    std::deque<std::unique_ptr<Slot>> idle;
    // Raised only under `mutex` and only while below `max_size`, before the connection is opened,
    // so concurrent callers can't exceed the limit together. Every path that closes or fails to
    // open a counted connection must lower it again.
    std::size_t total = 0;  // idle + checked out + being opened
    bool closed = false;
    std::string last_error;

    // Wakes the maintenance thread: to stop, or because the WAL wants a checkpoint.
    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    bool stopping = false;
    bool checkpoint_due = false;

    // Called by SQLite after every commit in WAL mode, on the committing thread. Installing it
    // replaces SQLite's own automatic checkpoint, which would make that commit copy the whole WAL
    // back (and sync the database) before returning.
    static int on_wal_commit(void* self, sqlite3* db, const char* schema, int pages) {
        auto& pool = *static_cast<PoolShared*>(self);
        // `pages` is the current length of the whole WAL, not the size of this commit. With
        // checkpoint_pages 1000 and a factor of 4, 999 pages do nothing, 1000 wake the maintenance
        // thread, and 4000 make the committing thread checkpoint by itself, which bounds growth
        // when the background thread falls behind.
        const auto wal_pages = static_cast<std::size_t>(pages);
        if (wal_pages < pool.options.checkpoint_pages) return SQLITE_OK;
        if (wal_pages >= pool.options.checkpoint_pages * pool.options.inline_checkpoint_factor) {
            (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            return SQLITE_OK;
        }
        {
            std::lock_guard lock(pool.wake_mutex);
            // A request is already pending, and one checkpoint serves all commits made before it
            // starts.
            if (pool.checkpoint_due) return SQLITE_OK;
            pool.checkpoint_due = true;
        }
        pool.wake_cv.notify_one();
        return SQLITE_OK;
    }

    // Opens one connection outside the lock; the caller has already counted it in `total`.
    std::unique_ptr<Slot> open_one() {
        auto conn = sql::Connection::open(path);
        std::string error;
        if (conn) {
            if (auto r = options.customizer->on_acquire(*conn); !r) error = r.error().message;
            if (options.checkpoint_pages > 0) sqlite3_wal_hook(conn->handle(), &PoolShared::on_wal_commit, this);
        } else {
            error = conn.error().message;
        }
        if (!error.empty()) {
            TD_ERROR(kPoolTarget, error.c_str());
            // The failed attempt gives up its place in `total`, so waiters are woken: one of them
            // may now try to open a connection itself.
            std::lock_guard lock(mutex);
            --total;
            last_error = error;
            available.notify_all();
            return nullptr;
        }
        const auto now = Clock::now();
        return std::unique_ptr<Slot>(new Slot{std::move(*conn), now, now});
    }

    // Age counts from opening, however busy the connection has been. One in use is not
    // interrupted; it is closed when it comes back.
    bool expired(const Slot& s, Clock::time_point now) const {
        return now - s.created >= options.max_lifetime;
    }

    void give_back(std::unique_ptr<Slot> slot) {
        // A transaction left open would hold its locks, and the next user would write into it.
        const bool dirty = slot->conn.in_transaction();
        if (dirty) TD_ERROR(kTarget, "Pooled connection returned inside a transaction; discarding it");
        std::unique_lock lock(mutex);
        if (dirty || closed || expired(*slot, Clock::now())) {
            // Connections checked out when the pool was closed also end here, since close() counts
            // out only the idle ones.
            --total;
            lock.unlock();
            slot.reset();  // closed outside the lock
            lock.lock();
        } else {
            slot->idle_since = Clock::now();
            idle.push_back(std::move(slot));
        }
        // One waiter is enough in either case: there is now either one idle connection to take or
        // one free place to open another.
        available.notify_one();
    }

    void discard() {
        std::lock_guard lock(mutex);
        --total;
        available.notify_all();
    }

    // An idle connection taken out for a check-out: kept when it is young enough and answers
    // "SELECT 1", else closed and counted out.
    bool still_usable(std::unique_ptr<Slot>& slot) {
        // Runs without the lock, as the slot is already off the idle list and belongs to the
        // caller alone. It still counts in `total` until discard().
        if (!expired(*slot, Clock::now()) && slot->conn.execute_batch("SELECT 1")) return true;
        slot.reset();
        discard();
        return false;
    }

    // Opens connections until `min_idle` are idle or the deadline passes.
    bool fill_idle(Clock::time_point deadline) {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                if (closed) return false;
                // A full pool counts as success even with fewer than `min_idle` idle, because the
                // rest are checked out. With `min_idle` 0 this returns at once without opening
                // anything.
                if (idle.size() >= options.min_idle || total >= options.max_size) return true;
                ++total;
            }
            auto slot = open_one();
            if (slot) {
                std::lock_guard lock(mutex);
                idle.push_front(std::move(slot));  // cold: behind the connections in use
                available.notify_one();
                continue;
            }
            // Checked only after a failure, so at least one attempt is made even if the deadline
            // has already passed.
            if (Clock::now() >= deadline) return false;
            std::unique_lock lock(mutex);
            // Waits on the condition variable instead of sleeping so that close() can cut the
            // retry delay short; other notifications don't end the wait.
            available.wait_until(lock, std::min(deadline, Clock::now() + options.retry_delay),
                                 [&] { return closed; });
        }
    }

    // Closes expired and long-idle connections, then tops the pool up again.
    void reap() {
        std::vector<std::unique_ptr<Slot>> dropped;
        {
            std::lock_guard lock(mutex);
            const auto now = Clock::now();
            // The whole list is scanned because it isn't sorted by idle time: fill_idle puts fresh
            // connections at the front, ahead of ones that have waited longer.
            for (auto it = idle.begin(); it != idle.end();) {
                if (expired(**it, now) || now - (*it)->idle_since >= options.idle_timeout) {
                    dropped.push_back(std::move(*it));
                    it = idle.erase(it);
                    --total;
                } else {
                    ++it;
                }
            }
        }
        dropped.clear();
        // The result is ignored: if the refill fails, the next reap tries again.
        fill_idle(Clock::now() + options.connection_timeout);
    }
};

// Owns the maintenance thread, apart from PoolShared, so that outstanding connections keep the
// shared state alive but not the thread.
struct PoolOwner {
    std::shared_ptr<PoolShared> shared;
    std::thread maintenance;

    ~PoolOwner() { close(); }

    // Can be called again, as the destructor does after an explicit close: the idle list is then
    // empty and the thread no longer joinable. Connections still checked out stay usable and are
    // closed on return.
    void close() {
        {
            std::lock_guard lock(shared->wake_mutex);
            shared->stopping = true;
        }
        shared->wake_cv.notify_all();
        std::deque<std::unique_ptr<Slot>> idle;
        {
            std::lock_guard lock(shared->mutex);
            shared->closed = true;
            // With 5 connections of which 3 are idle, `total` drops to 2, the ones still checked
            // out; give_back counts those out later.
            shared->total -= shared->idle.size();
            idle.swap(shared->idle);
        }
        // Threads blocked in get() wake, see `closed` and return the Closed error instead of
        // waiting for their deadline.
        shared->available.notify_all();
        idle.clear();
        if (maintenance.joinable() && maintenance.get_id() != std::this_thread::get_id()) maintenance.join();
    }

    // Copies the WAL back into the database on a connection of its own, without waiting for
    // readers or writers (pages a reader still needs stay for the next round).
    void checkpoint(std::optional<sql::Connection>& conn) {
        // The connection is kept between rounds. It is stored only after the probing read
        // succeeds, so a failed set-up starts afresh at the next request.
        if (!conn) {
            auto opened = sql::Connection::open(shared->path);
            if (!opened) {
                TD_WARN(kTarget, "WAL checkpoint connection failed", {"error", opened.error().message});
                return;
            }
            // A connection learns that the database is in WAL mode on its first read; until then a
            // checkpoint does nothing.
            if (auto r = opened->execute_batch("SELECT COUNT(*) FROM sqlite_schema"); !r) {
                TD_WARN(kTarget, "WAL checkpoint connection failed", {"error", r.error().message});
                return;
            }
            conn.emplace(std::move(*opened));
        }
        const int rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // SQLITE_BUSY is an expected outcome under contention, so it is not logged; a later
        // request tries again.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
            TD_WARN(kTarget, "WAL checkpoint failed", {"error", sqlite3_errmsg(conn->handle())});
        }
    }

    void run_maintenance() {
        std::optional<sql::Connection> checkpointer;
        auto next_reap = Clock::now() + shared->options.reaper_interval;
        std::unique_lock lock(shared->wake_mutex);
        while (!shared->stopping) {
            shared->wake_cv.wait_until(lock, next_reap, [&] { return shared->stopping || shared->checkpoint_due; });
            if (shared->stopping) break;
            // The flag is cleared before the checkpoint runs, so a commit that arrives during it
            // can request another round.
            const bool checkpoint_due = std::exchange(shared->checkpoint_due, false);
            // Committing threads take this mutex in on_wal_commit; holding it during a checkpoint
            // or reap would stall them.
            lock.unlock();
            if (checkpoint_due) checkpoint(checkpointer);
            // A wake-up for a checkpoint usually comes before the reap is due, so the time is
            // tested separately.
            if (Clock::now() >= next_reap) {
                shared->reap();
                next_reap = Clock::now() + shared->options.reaper_interval;
            }
            lock.lock();
        }
    }
};

}  // namespace detail

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolShared> pool, std::unique_ptr<detail::Slot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

// Leaves the source with null pointers, so its destructor gives nothing back and the connection is
// returned once.
PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), slot_(std::move(other.slot_)) {}

PooledConnection::~PooledConnection() {
    if (pool_ && slot_) pool_->give_back(std::move(slot_));
}

// Must not be used on a moved-from object, whose slot is null.
sql::Connection& PooledConnection::operator*() const { return slot_->conn; }

// ---- DbPool ----

std::expected<DbPool, PoolError> DbPool::build(std::string path, PoolOptions options) {
    auto shared = std::make_shared<detail::PoolShared>();
    shared->path = std::move(path);
    shared->options = std::move(options);
    if (!shared->options.customizer) shared->options.customizer = std::make_shared<SqlitePragmaCustomizer>();
    shared->options.min_idle = std::min(shared->options.min_idle, shared->options.max_size);

    auto owner = std::make_shared<detail::PoolOwner>();
    owner->shared = shared;
    // Failing to fill the idle list in time fails the build, so an unopenable database shows up
    // here and not at the first get(), provided `min_idle` is above 0.
    if (!shared->fill_idle(Clock::now() + shared->options.connection_timeout)) {
        std::lock_guard lock(shared->mutex);
        return std::unexpected(PoolError{PoolError::Kind::Timeout, shared->last_error});
    }
    // The thread gets a raw pointer because a shared_ptr would keep the owner alive and its
    // destructor, which stops the thread, would not run. The destructor joins the thread, so the
    // pointer stays valid while it is used.
    owner->maintenance = std::thread([raw = owner.get()] { raw->run_maintenance(); });
    return DbPool(std::move(owner));
}

std::expected<PooledConnection, PoolError> DbPool::get() const {
    auto& shared = owner_->shared;
    const auto deadline = Clock::now() + shared->options.connection_timeout;
    for (;;) {
        std::unique_ptr<detail::Slot> slot;
        bool open_new = false;
        {
            std::unique_lock lock(shared->mutex);
            for (;;) {
                if (shared->closed) return std::unexpected(PoolError{PoolError::Kind::Closed, {}});
                // The connection returned last: its page cache is the one most likely to still
                // hold what the next operation reads. The others age at the front and get reaped.
                if (!shared->idle.empty()) {
                    slot = std::move(shared->idle.back());
                    shared->idle.pop_back();
                    break;
                }
                if (shared->total < shared->options.max_size) {
                    // The place is reserved under the lock, and the slow open happens after it is
                    // released.
                    ++shared->total;
                    open_new = true;
                    break;
                }
                // A wake-up is no promise, since another thread may have taken the connection
                // first, so the loop checks again. A timeout is final only if there is still
                // nothing idle and no free place.
                if (shared->available.wait_until(lock, deadline) == std::cv_status::timeout &&
                    shared->idle.empty() && shared->total >= shared->options.max_size) {
                    return std::unexpected(PoolError{PoolError::Kind::Timeout, shared->last_error});
                }
            }
        }
        if (open_new) {
            slot = shared->open_one();
            if (!slot) {
                if (Clock::now() >= deadline) {
                    std::lock_guard lock(shared->mutex);
                    return std::unexpected(PoolError{PoolError::Kind::Timeout, shared->last_error});
                }
                // Never sleeps past the deadline: with a retry delay of 200 ms and 50 ms left, it
                // sleeps 50 ms.
                std::this_thread::sleep_for(
                    std::min(shared->options.retry_delay,
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
                continue;
            }
        } else if (!shared->still_usable(slot)) {
            continue;
        }
        return PooledConnection(shared, std::move(slot));
    }
}

// Neither waits for a connection nor opens one. With `leave_idle` 1 it takes one of two idle
// connections but returns nullopt when only one is idle. Each unusable connection shrinks the
// list, and the reserve is checked again before the next is taken.
std::optional<PooledConnection> DbPool::try_get(std::size_t leave_idle) const {
    auto& shared = owner_->shared;
    for (;;) {
        std::unique_ptr<detail::Slot> slot;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->closed || shared->idle.size() <= leave_idle) return std::nullopt;
            slot = std::move(shared->idle.back());
            shared->idle.pop_back();
        }
        if (shared->still_usable(slot)) return PooledConnection(shared, std::move(slot));
    }
}

void DbPool::close() const { owner_->close(); }

DbPool::State DbPool::state() const {
    // Both numbers are read under one lock so that they describe the same moment.
    std::lock_guard lock(owner_->shared->mutex);
    return State{owner_->shared->total, owner_->shared->idle.size()};
}

const std::string& DbPool::path() const { return owner_->shared->path; }

// ---- start-up ----

namespace {

std::string init_failed(std::string message) {
    return fmt::format("Failed to initialize DB: {}", message);
}

}  // namespace

std::expected<DbPool, std::string> init_db_pool(const std::string& path, InitOptions options) {
    if (path != ":memory:") {
        const auto parent = std::filesystem::path(path).parent_path();
        std::error_code ec;
        // A bare file name such as "app.db" has an empty parent, so no directory is created. An
        // error from is_directory counts as "not a directory", and the creation attempt then
        // reports the cause.
        if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
            if (auto made = tdlib::fs::create_private_dir(parent); !made) {
                return std::unexpected(fmt::format("Failed to create DB directory: {}", made.error().code.message()));
            }
        }
        // SQLite creates the database with the umask's bits and gives its WAL and shared-memory
        // files the database's mode: the file exists, owner-only, before the first connection.
        tdlib::fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        // O_EXCL makes an existing database fail with EEXIST, which is the normal case on later
        // starts; its mode is left as it is.
        if (fd.get() < 0 && errno != EEXIST) {
            return std::unexpected(fmt::format("Failed to create DB file: {}", std::strerror(errno)));
        }
        // The umask can remove bits from the mode passed to open, so a newly created file is set
        // to exactly 0600.
        if (fd.get() >= 0 && ::fchmod(fd.get(), 0600) != 0) {
            return std::unexpected(fmt::format("Failed to create DB file: {}", std::strerror(errno)));
        }
    }
    if (!tdlib::text::is_valid_utf8(path)) return std::unexpected(std::string("Invalid database path"));

    {
        // WAL mode is recorded in the database file, so setting it once on this short-lived
        // connection is enough for the pool's connections opened afterwards.
        auto conn = sql::Connection::open(path);
        if (!conn) {
            return std::unexpected(init_failed(fmt::format("Failed to connect for WAL setup: {}", conn.error().message)));
        }
        if (auto r = conn->execute_batch("PRAGMA journal_mode = WAL"); !r) {
            return std::unexpected(init_failed(fmt::format("Failed to set journal_mode=WAL: {}", r.error().message)));
        }
        TD_INFO(kTarget, "WAL journal mode enabled");
    }

    auto pool = DbPool::build(path, std::move(options.pool));
    if (!pool) {
        return std::unexpected(init_failed(fmt::format("Failed to create database pool: {}", pool.error().to_string())));
    }
    {
        // Migrations and repair share one borrowed connection, which returns to the pool at the
        // end of this block, before the pool is handed to the caller. On an early error return the
        // pool is destroyed, which closes its connections and stops its thread.
        auto conn = pool->get();
        if (!conn) return std::unexpected(init_failed(conn.error().to_string()));
        TD_INFO(kTarget, "Running database migrations...");
        if (auto r = run_pending_migrations(**conn); !r) {
            return std::unexpected(init_failed(fmt::format("Migration failed: {}", r.error())));
        }
        TD_INFO(kTarget, "Database migrations completed");
        auto repaired = repair_legacy_blob_ready(**conn);
        if (!repaired) {
            return std::unexpected(init_failed(fmt::format("Legacy blob repair failed: {}", repaired.error().message)));
        }
        if (*repaired > 0) {
            TD_INFO(kTarget, "Marked representations of dropped legacy blobs as lost", {"count", *repaired});
        }
    }
    return std::move(*pool);
}

}  // namespace td_infra::db

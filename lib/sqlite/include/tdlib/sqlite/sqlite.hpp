#pragma once
// A small RAII layer over the SQLite C API: connections, prepared statements, transactions and
// savepoints, typed column reads that refuse NULL and wrong types, and the two SQL-building helpers
// the repositories need (optional INSERT columns and IN lists). Errors carry SQLite's own message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tdlib::sqlite {

using Bytes = std::vector<std::uint8_t>;

struct Error {
    enum class Kind {
        Sqlite,         // a statement or the library failed; `code` is SQLite's extended code
        UnexpectedNull, // NULL read from a column the caller reads as non-null
        InvalidType,    // the stored value has another type than the caller reads
        Misuse,         // wrong use of this layer (no row, finished transaction)
    };
    Kind kind = Kind::Sqlite;
    int code = 0;
    std::string message;

    const std::string& to_string() const { return message; }
    bool is_constraint() const;  // a UNIQUE, FOREIGN KEY, CHECK or NOT NULL violation
    bool is_busy() const;
};

// One message of SQLite's own error log (warnings such as automatic indexes, recovered WAL
// files, statement aborts), with its extended result code.
struct LogMessage {
    int code = 0;
    bool notice = false;  // informational (SQLITE_NOTICE); the rest are warnings and errors
    std::string_view message;
};
using LogSink = void (*)(const LogMessage&);
// Routes SQLite's error log to `sink`, for every connection of the process. SQLite accepts the
// hook only before its first connection: false when that is past. The sink is called from any
// thread and must not call SQLite.
bool install_log_hook(LogSink sink);

template <class T>
using Result = std::expected<T, Error>;

// A value bound as a parameter. monostate binds NULL.
using Value = std::variant<std::monostate, std::int64_t, std::string, Bytes>;

class Statement;
class CachedStatement;

namespace detail {
struct StatementCache;
}

class Connection {
public:
    // Opens (creating when missing) the database at `path`; ":memory:" opens a private
    // in-memory database.
    static Result<Connection> open(const std::string& path);

    Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return db_ != nullptr; }
    // Runs one or more statements separated by semicolons, in order, stopping at the first failure.
    Result<void> execute_batch(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // A statement this connection keeps prepared for the next caller of the same text (up to
    // kStatementCacheSize texts, the least recently used going first). While a handle is held,
    // the same text asked again gets a statement of its own.
    Result<CachedStatement> prepare_cached(std::string_view sql);
    static constexpr std::size_t kStatementCacheSize = 64;
    // The number of statements kept prepared.
    std::size_t cached_statements() const;
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;
    // True while a transaction is open on this connection.
    bool in_transaction() const;
    // The integer of the first column of the first row of `sql` (a pragma or a count).
    Result<std::int64_t> query_int(std::string_view sql);
    Result<std::string> query_text(std::string_view sql);
    sqlite3* handle() const { return db_; }

    Error last_error() const;

    // The largest number of parameters one statement may have.
    int max_variables() const;

private:
    explicit Connection(sqlite3* db);
    void close();
    sqlite3* db_ = nullptr;
    // Finalised before the database is closed.
    std::unique_ptr<detail::StatementCache> cache_;
};

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Result<void> bind(int index, std::int64_t v);
    Result<void> bind(int index, std::string_view v);
    Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, std::span<const std::uint8_t> v);
    Result<void> bind(int index, const Bytes& v) { return bind(index, std::span<const std::uint8_t>(v)); }
    Result<void> bind(int index, bool v) { return bind(index, std::int64_t{v ? 1 : 0}); }
    Result<void> bind(int index, int v) { return bind(index, std::int64_t{v}); }
    Result<void> bind_null(int index);
    Result<void> bind(int index, const Value& v);
    template <class T>
    Result<void> bind(int index, const std::optional<T>& v) {
        if (!v) return bind_null(index);
        return bind(index, *v);
    }
    // Binds every argument in order, from parameter 1.
    template <class... Args>
    Result<void> bind_all(const Args&... args) {
        int index = 0;
        Result<void> out;
        ((out.has_value() ? (void)(out = bind(++index, args)) : (void)0), ...);
        return out;
    }

    // Advances to the next row: true when a row is available, false when done.
    Result<bool> step();
    // Runs the statement to its end and returns the number of rows it changed.
    Result<std::int64_t> execute();
    Result<void> reset();
    // Sets every parameter back to NULL.
    void clear_bindings();

    // Column reads on the current row, numbered from 0. A NULL fails the non-optional reads with
    // "Unexpected null for non-null column"; a value of another storage type fails with
    // "Invalid column type {type} at index: {i}, name: {name}".
    bool is_null(int col) const;
    Result<std::int64_t> get_i64(int col) const;
    Result<std::int32_t> get_i32(int col) const;
    Result<bool> get_bool(int col) const;
    Result<std::string> get_text(int col) const;
    // The text without a copy; valid until the next step, reset or read of the same column.
    Result<std::string_view> get_text_view(int col) const;
    Result<Bytes> get_blob(int col) const;
    Result<std::optional<std::int64_t>> get_opt_i64(int col) const;
    Result<std::optional<std::string>> get_opt_text(int col) const;
    Result<std::optional<Bytes>> get_opt_blob(int col) const;
    int column_count() const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Result<void> check_bind(int rc) const;
    Error type_error(int col, int type) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// A statement borrowed from its connection's cache; reset, with its parameters cleared, when the
// handle goes. It must not outlive the connection.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)),
          own_(std::move(other.own_)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement& operator*() const { return *stmt_; }
    Statement* operator->() const { return stmt_; }

private:
    friend class Connection;
    CachedStatement(Statement* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
    explicit CachedStatement(Statement own);
    Statement* stmt_ = nullptr;
    bool* in_use_ = nullptr;  // the cache's flag; null for a statement of its own
    std::unique_ptr<Statement> own_;
};

enum class Behavior { Deferred, Immediate };

// "BEGIN" (or "BEGIN IMMEDIATE") on construction; "ROLLBACK" on destruction unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn, Behavior behavior = Behavior::Deferred);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();
    Result<void> rollback();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

// A named savepoint: released on commit, rolled back to (and released) on drop.
class Savepoint {
public:
    // `name` must be an internal identifier ([a-z0-9_]+).
    static Result<Savepoint> begin(Connection& conn, std::string name);
    Savepoint(Savepoint&& other) noexcept
        : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    Result<void> commit();
    Result<void> rollback();

private:
    Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
    Connection* conn_;
    std::string name_;
};

// True for names that may be spliced into SQL: non-empty, only [a-z0-9_].
bool is_safe_identifier(std::string_view name);

// "?, ?, ?" for n parameters.
std::string placeholders(std::size_t n);
// "column IN (?, ?)" for n > 0, "1=0" for an empty list.
std::string in_condition(std::string_view column, std::size_t n);

// An INSERT whose absent values are left out of the column list altogether, so that those columns
// take their schema defaults.
class InsertBuilder {
public:
    explicit InsertBuilder(std::string table) : table_(std::move(table)) {}
    InsertBuilder& value(std::string column, Value v);
    template <class T>
    InsertBuilder& optional(std::string column, const std::optional<T>& v) {
        if (v) value(std::move(column), Value(*v));
        return *this;
    }
    std::string sql() const;
    const std::vector<Value>& values() const { return values_; }
    // Prepares the statement and binds the values in column order.
    Result<Statement> prepare(Connection& conn) const;

private:
    std::string table_;
    std::vector<std::string> columns_;
    std::vector<Value> values_;
};

}  // namespace tdlib::sqlite

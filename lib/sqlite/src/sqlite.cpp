/*
 * Wraps the SQLite C API in owning C++ types whose failures come back as Result values carrying an
 * Error. A Connection hands out Statements, which are bound, stepped and then read by typed
 * getters; Transaction and Savepoint send their control SQL through execute_batch. Statements lent
 * by prepare_cached stay in a cache inside the connection and return to it when the
 * CachedStatement handle is destroyed, so such a handle must go before its connection is closed.
 * InsertBuilder and the helpers at the end assemble SQL text with placeholders, leaving the values
 * to be bound.
 */
#include "tdlib/sqlite/sqlite.hpp"

#include <atomic>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

namespace tdlib::sqlite {

namespace {

// With a handle, code and text describe the connection's latest failure and rc is ignored, so call
// this before anything else uses the connection. Without one, rc gives the code and SQLite's
// generic text for it.
Error make_error(sqlite3* db, int rc) {
    Error e;
    e.kind = Error::Kind::Sqlite;
    e.code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return e;
}

// For conditions this wrapper detects itself. The Misuse kind keeps them out of is_constraint and
// is_busy, which accept the Sqlite kind alone.
Error misuse(std::string message) {
    return Error{Error::Kind::Misuse, SQLITE_MISUSE, std::move(message)};
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

namespace detail {

// Keyed by the exact SQL text. Borrowers hold raw pointers into an Entry; unordered_map keeps
// element addresses when it rehashes, so later inserts do not disturb them, but erasing a held
// entry would.
struct StatementCache {
    struct Entry {
        Statement stmt;
        bool in_use = false;
        std::uint64_t last_used = 0;
    };
    std::unordered_map<std::string, Entry> entries;
    // Counts prepare_cached calls, not time: a larger last_used means a more recent loan.
    std::uint64_t clock = 0;

    // Drops the least recently used statement nobody holds.
    void evict_one() {
        // With last_used values 5, 2 (held) and 3, the entry with 3 goes and its statement is
        // finalised. If all are held nothing is erased, and the insert that follows takes the map
        // past its limit.
        auto victim = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.in_use) continue;
            if (victim == entries.end() || it->second.last_used < victim->second.last_used) victim = it;
        }
        if (victim != entries.end()) entries.erase(victim);
    }
};

}  // namespace detail

namespace {
// Process-wide, like SQLite's own log setting, and atomic because connections on several threads
// may log at once.
std::atomic<LogSink> g_log_sink{nullptr};

// The low byte of a code is its primary code: 283, a notice about WAL recovery, gives 283 & 0xff =
// 27, which is SQLITE_NOTICE. SQLite forbids its log callback to use SQLite, so a sink must not
// touch a database.
void forward_log(void*, int code, const char* message) {
    if (auto sink = g_log_sink.load(std::memory_order_acquire)) {
        sink(LogMessage{code, (code & 0xff) == SQLITE_NOTICE, message != nullptr ? message : ""});
    }
}
}  // namespace

bool install_log_hook(LogSink sink) {
    // Stored before the callback is registered, so that forward_log finds the sink from the first
    // message on. sqlite3_config is not thread-safe: call this at start-up, before other threads
    // use SQLite.
    g_log_sink.store(sink, std::memory_order_release);
    return sqlite3_config(SQLITE_CONFIG_LOG, &forward_log, nullptr) == SQLITE_OK;
}

// Extended codes keep the primary code in the low byte: a unique violation is 2067, and 2067 &
// 0xff is 19, SQLITE_CONSTRAINT.
bool Error::is_constraint() const { return kind == Kind::Sqlite && (code & 0xff) == SQLITE_CONSTRAINT; }
// Covers a lock held by another connection (BUSY) and a conflict within one connection or a shared
// cache (LOCKED).
bool Error::is_busy() const {
    return kind == Kind::Sqlite && ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path) {
    // Before the library's first use: no process-wide memory statistics, which would take one
    // global mutex on every allocation and serialise connections working on several threads. (It
    // only fails when the library is already in use, and then changes nothing.)
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
    sqlite3* db = nullptr;
    // NOMUTEX means SQLite does not serialise calls on this handle: a connection and its
    // statements may be used by one thread at a time. CREATE makes a missing file, but not a
    // missing directory.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite normally sets the handle even when opening fails. The message is read from it
        // first, and then it must be closed or it would leak.
        Error e = make_error(db, rc);
        if (db != nullptr) sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db) {}

// The cache moves by pointer, so its entries keep their addresses and lent statements stay valid.
// A Transaction or Savepoint points at the Connection object itself, which therefore must not be
// moved until they finish.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this check a self-assignment would close the very database it is about to take over.
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Cached statements are finalised while the handle is still open. A Statement held elsewhere
    // does not block closing: sqlite3_close_v2 defers the real close until the last one is
    // finalised.
    cache_.reset();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Error Connection::last_error() const { return make_error(db_, SQLITE_ERROR); }

// Compiles and runs one statement at a time, so a later one can use a table that an earlier one
// created. There is no implicit transaction: after a failure the earlier statements stay in effect
// unless the caller opened one.
Result<void> Connection::execute_batch(std::string_view sql) {
    if (db_ == nullptr) return std::unexpected(misuse("connection is closed"));
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* next = nullptr;
        // The length is passed because a string_view need not end in NUL. On success next points
        // just past the compiled statement, which is how the loop advances.
        int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
        if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
        tail = next;
        if (stmt == nullptr) continue;  // whitespace or a comment
        // A statement takes full effect only when stepped to its end, so rows it returns are
        // fetched and dropped.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            // Read before finalising, which is another call on the connection and may replace the
            // stored error.
            Error e = make_error(db_, rc);
            sqlite3_finalize(stmt);
            return std::unexpected(std::move(e));
        }
        sqlite3_finalize(stmt);
    }
    return {};
}

// Compiles the first statement in the text; what follows it is ignored. Text with nothing but
// white space or a comment compiles to a null statement and is reported as misuse.
Result<Statement> Connection::prepare(std::string_view sql) {
    if (db_ == nullptr) return std::unexpected(misuse("connection is closed"));
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
    if (stmt == nullptr) return std::unexpected(misuse("empty statement"));
    return Statement(stmt, db_);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
    if (db_ == nullptr) return std::unexpected(misuse("connection is closed"));
    if (!cache_) cache_ = std::make_unique<detail::StatementCache>();
    auto& cache = *cache_;
    const auto now = ++cache.clock;
    if (auto it = cache.entries.find(std::string(sql)); it != cache.entries.end()) {
        // Two borrowers of one statement would overwrite each other's bindings and position, so
        // the second gets a private one that never enters the cache.
        if (it->second.in_use) {
            auto own = prepare(sql);
            if (!own) return std::unexpected(own.error());
            return CachedStatement(std::move(*own));
        }
        it->second.in_use = true;
        it->second.last_used = now;
        return CachedStatement(&it->second.stmt, &it->second.in_use);
    }
    // Compiled before evicting, so that SQL which fails to compile does not cost a cached
    // statement.
    auto fresh = prepare(sql);
    if (!fresh) return std::unexpected(fresh.error());
    if (cache.entries.size() >= kStatementCacheSize) cache.evict_one();
    // The entry starts out as held, which protects it from evict_one until the returned handle is
    // destroyed.
    auto [it, inserted] = cache.entries.emplace(std::string(sql), detail::StatementCache::Entry{std::move(*fresh), true, now});
    return CachedStatement(&it->second.stmt, &it->second.in_use);
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->entries.size() : 0; }

int Connection::max_variables() const {
    // A limit of -1 queries the current value without changing it. This is also the upper bound
    // for the number of values given to in_condition.
    return db_ != nullptr ? sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 0;
}

std::int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

// Autocommit is off after BEGIN, and also after a SAVEPOINT opened outside a transaction.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

namespace {

// The statement dies on return, so read must hand back a copy, never a view into the row. Rows
// after the first are ignored, and having none is an error.
template <class Read>
auto first_column(Connection& conn, std::string_view sql, Read read) -> decltype(read(std::declval<Statement&>())) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(misuse("query returned no rows"));
    return read(*stmt);
}

}  // namespace

// A NULL result is an error too: SUM over an empty table gives UnexpectedNull, not 0.
Result<std::int64_t> Connection::query_int(std::string_view sql) {
    return first_column(*this, sql, [](Statement& s) { return s.get_i64(0); });
}

Result<std::string> Connection::query_text(std::string_view sql) {
    return first_column(*this, sql, [](Statement& s) { return s.get_text(0); });
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Parameter indexes start at 1, while column indexes start at 0. Binding also fails on a statement
// that has been stepped and not yet reset.
Result<void> Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
    return {};
}

Result<void> Statement::bind(int index, std::int64_t v) { return check_bind(sqlite3_bind_int64(stmt_, index, v)); }

Result<void> Statement::bind(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away right after it.
    return check_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> v) {
    // A zero-length blob must still bind as a blob, not as NULL.
    static const std::uint8_t empty = 0;
    // An empty span may have a null pointer, which SQLite would bind as NULL. The static byte only
    // lends its address; with length 0 it is not read.
    const void* data = v.empty() ? &empty : static_cast<const void*>(v.data());
    return check_bind(sqlite3_bind_blob64(stmt_, index, data, v.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind(int index, const Value& v) {
    // The alternative held picks the bind overload, and monostate stands for SQL NULL. A new
    // alternative in Value needs a fitting overload.
    return std::visit(
        [&](const auto& x) -> Result<void> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return bind_null(index);
            } else {
                return bind(index, x);
            }
        },
        v);
}

// True means a row is ready for the getters, false that the run is over.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(make_error(db_, rc));
}

// Drains any rows, then returns the affected count. SQLite updates that count only for INSERT,
// UPDATE and DELETE, so after other statements it is still the previous one.
Result<std::int64_t> Statement::execute() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
    }
    return sqlite3_changes64(db_);
}

Result<void> Statement::reset() {
    // sqlite3_reset repeats the error of a failed step, yet the statement is reset all the same.
    // Bindings are kept.
    const int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
    return {};
}

void Statement::clear_bindings() {
    if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(Statement own)
    : own_(std::make_unique<Statement>(std::move(own))) {
    // The statement lives on the heap, so this pointer stays right when the handle is moved.
    stmt_ = own_.get();
}

CachedStatement::~CachedStatement() {
    if (stmt_ == nullptr) return;
    // A finished or failed run leaves nothing behind for the next borrower.
    (void)stmt_->reset();
    // Resetting keeps bound values; without this the next borrower would inherit a parameter it
    // forgot to set.
    stmt_->clear_bindings();
    if (in_use_ != nullptr) *in_use_ = false;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Error Statement::type_error(int col, int type) const {
    if (type == SQLITE_NULL) {
        return Error{Error::Kind::UnexpectedNull, SQLITE_MISMATCH, "Unexpected null for non-null column"};
    }
    const char* name = sqlite3_column_name(stmt_, col);
    return Error{Error::Kind::InvalidType, SQLITE_MISMATCH,
                 fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col,
                             name != nullptr ? name : "")};
}

// The stored type is checked first because SQLite would convert silently: text '12' would read as
// 12 and NULL as 0. The type belongs to the value, not to the column's declaration.
Result<std::int64_t> Statement::get_i64(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_INTEGER) return std::unexpected(type_error(col, type));
    return sqlite3_column_int64(stmt_, col);
}

Result<std::int32_t> Statement::get_i32(int col) const {
    auto v = get_i64(col);
    if (!v) return std::unexpected(v.error());
    // 2147483647 passes, 2147483648 is refused instead of wrapping to a negative number.
    if (*v < INT32_MIN || *v > INT32_MAX) {
        return std::unexpected(Error{Error::Kind::InvalidType, SQLITE_MISMATCH,
                                     fmt::format("Integer {} out of range at index: {}", *v, col)});
    }
    return static_cast<std::int32_t>(*v);
}

Result<bool> Statement::get_bool(int col) const {
    auto v = get_i64(col);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

Result<std::string> Statement::get_text(int col) const {
    auto view = get_text_view(col);
    if (!view) return std::unexpected(view.error());
    return std::string(*view);
}

// The view points into SQLite's memory and ends with the next step, reset or destruction of the
// statement. The text is fetched before its size, because fetching may convert the encoding and
// change the byte count.
Result<std::string_view> Statement::get_text_view(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_TEXT) return std::unexpected(type_error(col, type));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    if (p == nullptr) return std::string_view{};
    return std::string_view(p, static_cast<std::size_t>(n));
}

Result<Bytes> Statement::get_blob(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_BLOB) return std::unexpected(type_error(col, type));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    // For a zero-length blob SQLite returns a null pointer and size 0, which gives an empty range.
    return Bytes(p, p + n);
}

// Only NULL becomes an empty optional; a value of another wrong type is still an error. The two
// getters below follow the same rule.
Result<std::optional<std::int64_t>> Statement::get_opt_i64(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>{};
    auto v = get_i64(col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>(*v);
}

Result<std::optional<std::string>> Statement::get_opt_text(int col) const {
    if (is_null(col)) return std::optional<std::string>{};
    auto v = get_text(col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
}

Result<std::optional<Bytes>> Statement::get_opt_blob(int col) const {
    if (is_null(col)) return std::optional<Bytes>{};
    auto v = get_blob(col);
    if (!v) return std::unexpected(v.error());
    return std::optional<Bytes>(std::move(*v));
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, Behavior behavior) {
    // IMMEDIATE takes the write lock now, so a busy database shows up here; plain BEGIN can meet
    // it later, at the first write. SQLite refuses a BEGIN inside an open transaction; nest with
    // Savepoint.
    auto r = conn.execute_batch(behavior == Behavior::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!r) return std::unexpected(r.error());
    return Transaction(conn);
}

Result<void> Transaction::commit() {
    if (conn_ == nullptr) return std::unexpected(misuse("transaction already finished"));
    auto r = conn_->execute_batch("COMMIT");
    if (!r) return r;  // still open: the destructor rolls back
    conn_ = nullptr;
    return {};
}

Result<void> Transaction::rollback() {
    if (conn_ == nullptr) return std::unexpected(misuse("transaction already finished"));
    // Cleared before the attempt, so the destructor does not try again if ROLLBACK fails.
    Connection* conn = std::exchange(conn_, nullptr);
    // SQLite may already have rolled back on its own (for instance after a full disk).
    if (!conn->in_transaction()) return {};
    return conn->execute_batch("ROLLBACK");
}

Transaction::~Transaction() {
    if (conn_ != nullptr) (void)rollback();
}

// ---- Savepoint ----

Result<Savepoint> Savepoint::begin(Connection& conn, std::string name) {
    // A name cannot be a bound parameter and is pasted into the SQL, hence the check.
    if (!is_safe_identifier(name)) return std::unexpected(misuse("invalid savepoint name"));
    auto r = conn.execute_batch("SAVEPOINT " + name);
    if (!r) return std::unexpected(r.error());
    return Savepoint(conn, std::move(name));
}

// RELEASE merges the work into the enclosing transaction, whose rollback would still undo it.
Result<void> Savepoint::commit() {
    if (conn_ == nullptr) return std::unexpected(misuse("savepoint already finished"));
    auto r = conn_->execute_batch("RELEASE " + name_);
    if (!r) return r;
    conn_ = nullptr;
    return {};
}

Result<void> Savepoint::rollback() {
    if (conn_ == nullptr) return std::unexpected(misuse("savepoint already finished"));
    Connection* conn = std::exchange(conn_, nullptr);
    // ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE then removes it.
    return conn->execute_batch("ROLLBACK TO " + name_ + "; RELEASE " + name_);
}

Savepoint::~Savepoint() {
    if (conn_ != nullptr) (void)rollback();
}

// ---- helpers ----

bool is_safe_identifier(std::string_view name) {
    if (name.empty()) return false;
    // Checks characters, not keywords: quotes, spaces, semicolons and capitals are refused.
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

std::string in_condition(std::string_view column, std::size_t n) {
    // A constant false, so callers need no special case for an empty list and have nothing to
    // bind.
    if (n == 0) return "1=0";
    return fmt::format("{} IN ({})", column, placeholders(n));
}

InsertBuilder& InsertBuilder::value(std::string column, Value v) {
    // Both lists grow together, so position i in one belongs to position i in the other.
    columns_.push_back(std::move(column));
    values_.push_back(std::move(v));
    return *this;
}

std::string InsertBuilder::sql() const {
    // Table and column names go in verbatim; only values become placeholders. At least one column
    // is needed, as SQLite rejects empty parentheses here.
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table_, fmt::join(columns_, ", "),
                       placeholders(columns_.size()));
}

Result<Statement> InsertBuilder::prepare(Connection& conn) const {
    auto stmt = conn.prepare(sql());
    if (!stmt) return stmt;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        // Parameters count from 1, the vector from 0. The statement is returned bound but not yet
        // run.
        auto r = stmt->bind(static_cast<int>(i + 1), values_[i]);
        if (!r) return std::unexpected(r.error());
    }
    return stmt;
}

}  // namespace tdlib::sqlite

#pragma once
// What every repository shares: one operation = one job on the blocking pool (check-out, its
// statements, release; a pooled connection is never held across a co_await), messages carried as
// text inside the job, and the conversion into each port's error at the edge.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "td_core/errors.hpp"
#include "td_infra/db/pool.hpp"
#include "tdlib/error/error.hpp"
#include "tdlib/sqlite/sqlite.hpp"

#include "tdlib/async/runtime.hpp"

namespace td_infra::db::detail {

template <class T>
using Outcome = std::expected<T, std::string>;

inline std::string message_of(const std::string& s) { return s; }
inline std::string message_of(const tdlib::sqlite::Error& e) { return e.message; }
inline std::string message_of(const PoolError& e) { return e.to_string(); }

// Runs `fn` (returning Outcome<T>) as one blocking job.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F fn) {
    using R = std::invoke_result_t<F&>;
    auto done = co_await tdlib::async::run_blocking(std::move(fn));
    if (!done) co_return R(std::unexpect, done.error().to_string());
    co_return std::move(*done);
}

template <class E>
struct ErrorFrom;
template <>
struct ErrorFrom<tdlib::error::Error> {
    static tdlib::error::Error make(std::string m) { return tdlib::error::Error::msg(std::move(m)); }
};
template <>
struct ErrorFrom<std::string> {
    static std::string make(std::string m) { return m; }
};
template <>
struct ErrorFrom<td_core::MembershipError> {
    static td_core::MembershipError make(std::string m) {
        return {td_core::MembershipError::Kind::Repository, std::move(m)};
    }
};
template <>
struct ErrorFrom<td_core::TrustedPeerRepositoryError> {
    static td_core::TrustedPeerRepositoryError make(std::string m) {
        return {td_core::TrustedPeerRepositoryError::Kind::Repository, std::move(m)};
    }
};
template <>
struct ErrorFrom<td_core::PeerAddressRepositoryError> {
    static td_core::PeerAddressRepositoryError make(std::string m) {
        return {td_core::PeerAddressRepositoryError::Kind::Internal, std::move(m)};
    }
};
template <>
struct ErrorFrom<td_core::BlobMigrationRepositoryError> {
    static td_core::BlobMigrationRepositoryError make(std::string m) {
        return {td_core::BlobMigrationRepositoryError::Kind::Storage, std::move(m)};
    }
};

// The port face of one operation: runs the job and converts its message into the port's error.
template <class E, class F>
auto run_job(F fn) -> boost::asio::awaitable<std::expected<typename std::invoke_result_t<F&>::value_type, E>> {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto done = co_await on_blocking_pool(std::move(fn));
    if (!done) co_return std::expected<T, E>(std::unexpect, ErrorFrom<E>::make(std::move(done.error())));
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<T, E>();
    } else {
        co_return std::expected<T, E>(std::move(*done));
    }
}

// Reads every row of `stmt` through `map` (Statement& -> Outcome<T>), stopping at the first failure.
template <class T, class Map>
Outcome<std::vector<T>> collect(tdlib::sqlite::Statement& stmt, Map map) {
    std::vector<T> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) return out;
        auto v = map(stmt);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
    }
}

// Checks out a connection and runs one statement with `args` bound; the rows it changed.
template <class... Args>
Outcome<std::int64_t> execute_one(const DbPool& pool, std::string_view statement, const Args&... args) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(conn.error().to_string());
    auto stmt = (*conn)->prepare(statement);
    if (!stmt) return std::unexpected(stmt.error().message);
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error().message);
    auto changed = stmt->execute();
    if (!changed) return std::unexpected(changed.error().message);
    return *changed;
}

// Checks out a connection and runs one built INSERT.
inline Outcome<void> execute_insert(const DbPool& pool, const tdlib::sqlite::InsertBuilder& insert) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(conn.error().to_string());
    auto stmt = insert.prepare(**conn);
    if (!stmt) return std::unexpected(stmt.error().message);
    if (auto done = stmt->execute(); !done) return std::unexpected(done.error().message);
    return {};
}

}  // namespace td_infra::db::detail

#define TD_DB_CAT2(a, b) a##b
#define TD_DB_CAT(a, b) TD_DB_CAT2(a, b)
// Binds the value of `expr` to `decl`, or returns its error as text from the enclosing function.
#define TD_DB_TRY(decl, expr)                                                                          \
    auto TD_DB_CAT(td_db_r_, __LINE__) = (expr);                                                       \
    if (!TD_DB_CAT(td_db_r_, __LINE__))                                                                \
        return std::unexpected(::td_infra::db::detail::message_of(TD_DB_CAT(td_db_r_, __LINE__).error())); \
    decl = std::move(*TD_DB_CAT(td_db_r_, __LINE__))
#define TD_DB_CHECK(expr)                                                                  \
    do {                                                                                   \
        auto td_db_c = (expr);                                                             \
        if (!td_db_c) return std::unexpected(::td_infra::db::detail::message_of(td_db_c.error())); \
    } while (0)

/*
 * Helpers for reading peer tables in two phases: read_rows fetches raw rows through a caller's
 * reader, then map_all or only hands them on for conversion. The two parsing helpers turn stored
 * columns into checked values and name the column in their error text.
 */
#pragma once
// Row reading shared by the member, trusted-peer and address repositories.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "td_core/records/peers.hpp"
#include "tdlib/time/time.hpp"

namespace td_infra::db::repositories::rows {

using detail::collect;
using detail::Outcome;

// Drops every dash and keeps the rest in order, so ab-cd--ef becomes abcdef.
inline std::string without_dashes(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '-') out.push_back(c);
    }
    return out;
}

inline Outcome<tdlib::time::UtcDateTime> seconds_to_time(std::int64_t seconds, std::string_view column) {
    auto t = tdlib::time::UtcDateTime::from_unix_seconds(seconds);
    if (!t) return std::unexpected(fmt::format("invalid {} timestamp: {}", column, seconds));
    return *t;
}

// Accepts a fingerprint stored with or without dashes, since both forms reach the parser alike.
inline Outcome<td_core::IdentityFingerprint> parse_fingerprint(std::string_view stored, std::string_view column) {
    auto fp = td_core::IdentityFingerprint::parse(without_dashes(stored));
    if (!fp) return std::unexpected(fmt::format("invalid {} in row: {}", column, fp.error().to_string()));
    return *fp;
}

// Every row is read into memory first; then they are mapped in order, the first failure ending
// the whole list with `wrap(key, message)`.
template <class Row, class T, class Map, class Wrap>
Outcome<std::vector<T>> map_all(std::vector<Row> rows, Map map, Wrap wrap) {
    std::vector<T> out;
    for (auto& row : rows) {
        // The wrapper reads the row after a failed map, so a map function must leave the key
        // columns intact.
        auto v = map(row);
        if (!v) return std::unexpected(wrap(row, v.error()));
        out.push_back(std::move(*v));
    }
    return out;
}

template <class Row, class Read>
Outcome<std::vector<Row>> read_rows(const DbPool& pool, const std::string& statement, Read read,
                                    std::optional<std::string> key = std::nullopt) {
    TD_DB_TRY(auto conn, pool.get());
    TD_DB_TRY(auto s, conn->prepare(statement));
    // A statement used with a key needs exactly two placeholders, the key and then the LIMIT,
    // which is set to 1. Without a key nothing is bound.
    if (key) TD_DB_CHECK(s.bind_all(*key, std::int64_t{1}));
    return collect<Row>(s, read);
}

template <class Row>
Outcome<std::optional<Row>> only(Outcome<std::vector<Row>> rows) {
    if (!rows) return std::unexpected(std::move(rows.error()));
    // No rows is a success with an empty optional, distinct from the error passed on above.
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

}  // namespace td_infra::db::repositories::rows

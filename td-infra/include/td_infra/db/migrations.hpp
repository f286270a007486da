#pragma once
// The embedded schema migrations and the runner that applies the pending ones, each in its own
// transaction, recording its version key in the bookkeeping table.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/sqlite/sqlite.hpp"

namespace td_infra::db {

// Fixed once databases exist: renaming it would re-run every migration.
inline constexpr std::string_view kMigrationsTable = "__td_schema_migrations";

struct SchemaMigration {
    std::string_view name;
    std::string_view up;
    bool run_in_transaction = true;
};

// The 24 migrations, in the order they apply.
std::span<const SchemaMigration> embedded_migrations();

// "2026-01-09-141527_clipboard_core" -> "20260109141527".
std::string version_key(std::string_view name);

// Applies every embedded migration whose key is not recorded, in key order; with `up_to`, stops
// after the migration with that key (tests build legacy databases this way). Returns the applied
// keys, or the message the start-up wraps in "Migration failed: {}".
std::expected<std::vector<std::string>, std::string> run_pending_migrations(
    tdlib::sqlite::Connection& conn, std::optional<std::string_view> up_to = std::nullopt);

// Rows left in "BlobReady" without a blob id (the blob rows of the old format were deleted) can
// never be read; mark them lost. Idempotent; returns the number of rows changed.
tdlib::sqlite::Result<std::int64_t> repair_legacy_blob_ready(tdlib::sqlite::Connection& conn);

inline constexpr std::string_view kLegacyBlobDroppedError =
    "legacy blob dropped by the blob storage format upgrade";

}  // namespace td_infra::db

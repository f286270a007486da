/*
 * Maps a plaintext hash to a blob digest in the blob_reference table, with lookup, upsert and
 * delete. Both hashes are stored as hex text made by hex32, and get_reference decodes the digest
 * back to 32 bytes. The methods prepare their values before the job starts, so the closure given
 * to run_job owns what it needs. Errors reach the caller as plain strings.
 */
#include "td_infra/db/repositories/blob_reference_repo.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/repo_support.hpp"
#include "tdlib/text/encoding.hpp"

namespace td_infra::db::repositories {

using namespace td_infra::db::detail;

namespace {

// Writers and readers of the key must share this exact text form, since SQL compares it as a
// string.
std::string hex32(const std::array<std::uint8_t, 32>& bytes) { return tdlib::text::hex_encode(bytes); }

// Negative times are rounded down as well: -1500 gives -(2499 / 1000) = -2, while plain division
// would give -1; 1500 gives 1.
std::int64_t floor_seconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

boost::asio::awaitable<std::expected<std::optional<td_core::BlobDigest>, std::string>>
SqliteBlobReferenceRepository::get_reference(const td_core::PlaintextHash& plaintext_hash) {
    auto job = [pool = pool_, key = hex32(plaintext_hash.bytes)]() -> Outcome<std::optional<td_core::BlobDigest>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare("SELECT plaintext_hash, digest, created_at FROM blob_reference "
                                        "WHERE plaintext_hash = ? LIMIT ?"));
        TD_DB_CHECK(s.bind_all(key, std::int64_t{1}));
        TD_DB_TRY(bool row, s.step());
        // A missing reference is a normal result, kept apart from database errors and from a
        // damaged digest.
        if (!row) return std::nullopt;
        TD_DB_TRY([[maybe_unused]] auto stored_key, s.get_text(0));
        TD_DB_TRY(auto digest_text, s.get_text(1));
        TD_DB_TRY([[maybe_unused]] auto created_at, s.get_i64(2));
        auto bytes = tdlib::text::hex_decode(digest_text);
        if (!bytes) return std::unexpected(fmt::format("invalid hex value: {}", bytes.error().to_string()));
        // Valid hex of the wrong length is refused before the copy, which relies on exactly 32
        // bytes to fill the fixed array.
        if (bytes->size() != 32) return std::unexpected(fmt::format("expected 32 bytes, got {}", bytes->size()));
        td_core::BlobDigest digest;
        std::copy(bytes->begin(), bytes->end(), digest.bytes.begin());
        return std::optional<td_core::BlobDigest>(digest);
    };
    co_return co_await run_job<std::string>(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> SqliteBlobReferenceRepository::upsert_reference(
    td_core::PlaintextHash plaintext_hash, td_core::BlobDigest digest) {
    // created_at is in whole seconds, whereas the clock gives milliseconds.
    const std::int64_t now_s = floor_seconds(clock_->now_ms());
    auto job = [pool = pool_, key = hex32(plaintext_hash.bytes), value = hex32(digest.bytes), now_s]() -> Outcome<void> {
        // One statement covers both a new and an existing key, so no separate lookup is needed
        // that another writer could slip behind. The five arguments follow the placeholders in
        // order: three for the insert, two for the update.
        TD_DB_CHECK(execute_one(pool,
                                "INSERT INTO blob_reference (plaintext_hash, digest, created_at) VALUES (?, ?, ?) "
                                "ON CONFLICT (plaintext_hash) DO UPDATE SET digest = ?, created_at = ?",
                                key, value, now_s, value, now_s));
        return {};
    };
    co_return co_await run_job<std::string>(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> SqliteBlobReferenceRepository::delete_reference(
    const td_core::PlaintextHash& plaintext_hash) {
    auto job = [pool = pool_, key = hex32(plaintext_hash.bytes)]() -> Outcome<void> {
        // No matching row is not an error, which makes a repeated delete harmless.
        TD_DB_CHECK(execute_one(pool, "DELETE FROM blob_reference WHERE plaintext_hash = ?", key));
        return {};
    };
    co_return co_await run_job<std::string>(std::move(job));
}

}  // namespace td_infra::db::repositories

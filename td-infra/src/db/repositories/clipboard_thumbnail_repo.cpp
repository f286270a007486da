/*
 * Loads and stores thumbnail metadata in clipboard_representation_thumbnail, keyed on reads by
 * representation id. The row carries the id of the thumbnail blob, not the image bytes. A read
 * selects a fixed column list that read_thumbnail decodes by index, and an insert names its
 * columns through a builder. In both directions the SQL work happens in a job that owns copies of
 * its inputs and is awaited through run_job.
 */
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "db/repositories/history_rows.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::clipboard::RepresentationThumbnail;

namespace rows {

// Must stay in step with the indexes 0 to 6 in read_thumbnail; swapping the two dimension columns,
// for example, would still decode but exchange width and height.
const char* const kThumbnailColumns =
    "representation_id, thumbnail_blob_id, thumbnail_mime_type, original_width, original_height, "
    "original_size_bytes, created_at_ms";

Outcome<RepresentationThumbnail> read_thumbnail(const sql::Statement& s) {
    RepresentationThumbnail t;
    TD_DB_TRY(auto id, s.get_text(0));
    TD_DB_TRY(auto blob, s.get_text(1));
    TD_DB_TRY(t.thumbnail_mime_type, s.get_text(2));
    TD_DB_TRY(t.original_width, s.get_i32(3));
    TD_DB_TRY(t.original_height, s.get_i32(4));
    TD_DB_TRY(t.original_size_bytes, s.get_i64(5));
    // The one column read as optional, matching the optional write in insert_thumbnail.
    TD_DB_TRY(t.created_at_ms, s.get_opt_i64(6));
    t.representation_id = td_core::RepresentationId(std::move(id));
    t.thumbnail_blob_id = td_core::BlobId(std::move(blob));
    return t;
}

}  // namespace rows

namespace {

using rows::database_error;

Outcome<std::optional<RepresentationThumbnail>> get_thumbnail_job(const DbPool& pool, const std::string& rep_id) {
    // Taken outside run, so a pool error is returned as it is, while errors from prepare, bind,
    // step and decoding pass through database_error below. The connection also outlives the
    // statement, which is destroyed when run returns.
    TD_DB_TRY(auto conn, pool.get());
    auto run = [&]() -> Outcome<std::optional<RepresentationThumbnail>> {
        TD_DB_TRY(auto s, conn->prepare(fmt::format(
                              "SELECT {} FROM clipboard_representation_thumbnail WHERE representation_id = ? LIMIT ?",
                              rows::kThumbnailColumns)));
        TD_DB_CHECK(s.bind_all(rep_id, std::int64_t{1}));
        TD_DB_TRY(bool row, s.step());
        if (!row) return std::nullopt;
        TD_DB_TRY(auto t, rows::read_thumbnail(s));
        return std::optional<RepresentationThumbnail>(std::move(t));
    };
    auto r = run();
    if (!r) return std::unexpected(database_error(r.error()));
    return std::move(*r);
}

}  // namespace

Task<std::optional<RepresentationThumbnail>> SqliteThumbnailRepository::get_thumbnail(
    const td_core::RepresentationId& representation_id) {
    auto job = [pool = pool_, id = representation_id.str()] { return get_thumbnail_job(pool, id); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<void> SqliteThumbnailRepository::insert_thumbnail(const RepresentationThumbnail& t) {
    sql::InsertBuilder b("clipboard_representation_thumbnail");
    // The values are gathered before the job is made, so the job holds only the builder and never
    // refers back to t. The braces around the dimensions allow widening to 64 bits but would
    // refuse to compile a narrowing conversion.
    b.value("representation_id", t.representation_id.str())
        .value("thumbnail_blob_id", t.thumbnail_blob_id.str())
        .value("thumbnail_mime_type", t.thumbnail_mime_type)
        .value("original_width", std::int64_t{t.original_width})
        .value("original_height", std::int64_t{t.original_height})
        .value("original_size_bytes", t.original_size_bytes)
        .optional("created_at_ms", t.created_at_ms);
    auto job = [pool = pool_, b = std::move(b)] { return execute_insert(pool, b); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

}  // namespace td_infra::db::repositories

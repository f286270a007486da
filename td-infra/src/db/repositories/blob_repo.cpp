/*
 * Writes blob metadata to the blob table and finds a blob by its content hash. insert_blob
 * flattens the storage variant into a backend name, a path and, for encrypted storage, an
 * algorithm; map_blob reverses this when query_blob_by_hash finds a row. The two sides must agree
 * on backend names and on the text form of the hash. SQL runs inside jobs passed to run_job, which
 * turns their error text into tdlib::error::Error.
 */
#include "td_infra/db/repositories/blob_repo.hpp"

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::Blob;

namespace {

constexpr std::string_view kTarget = "td_infra::db::repositories::blob_repo";

// Expects a statement already stepped onto a row, with the column order of query_blob_by_hash:
// path is column 1 and backend column 2, both text, so swapping them would not show up as a type
// error.
Outcome<Blob> map_blob(const sql::Statement& s) {
    // Early returns from TD_DB_TRY leave just this lambda, which lets the outer function add one
    // prefix to a failure in any of the eight reads.
    auto read = [&]() -> Outcome<std::tuple<std::string, std::string, std::string, std::int64_t, std::string,
                                            std::optional<std::string>, std::int64_t, std::optional<std::int64_t>>> {
        TD_DB_TRY(auto id, s.get_text(0));
        TD_DB_TRY(auto path, s.get_text(1));
        TD_DB_TRY(auto backend, s.get_text(2));
        TD_DB_TRY(auto size, s.get_i64(3));
        TD_DB_TRY(auto hash, s.get_text(4));
        TD_DB_TRY(auto algo, s.get_opt_text(5));
        TD_DB_TRY(auto created, s.get_i64(6));
        TD_DB_TRY(auto compressed, s.get_opt_i64(7));
        return std::make_tuple(std::move(id), std::move(path), std::move(backend), size, std::move(hash),
                               std::move(algo), created, compressed);
    };
    auto row = read();
    if (!row) return std::unexpected(fmt::format("Database error: {}", row.error()));
    auto& [id, path, backend, size, hash, algo, created, compressed] = *row;
    Blob blob;
    if (backend == "local_fs") {
        blob.storage = td_core::LocalFs{path};
    } else if (backend == "encrypted_fs") {
        // NULL passes the column read because it is normal for local_fs; here it means the row
        // cannot describe its storage.
        if (!algo) return std::unexpected(std::string("encryption_algo is missing"));
        blob.storage = td_core::EncryptedFs{path, *algo};
    } else {
        // An unknown name fails the call instead of falling back to local_fs, which would treat
        // possibly encrypted content as plain.
        return std::unexpected(fmt::format("unknown storage backend: {}", backend));
    }
    auto parsed = td_core::clipboard::ContentHash::parse(hash);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    blob.blob_id = td_core::BlobId(std::move(id));
    blob.size_bytes = size;
    blob.content_hash = *parsed;
    blob.created_at_ms = created;
    blob.compressed_size = compressed;
    return blob;
}

}  // namespace

// The referenced blob must live until the returned awaitable starts running. An invalid path is
// refused before any connection is checked out.
boost::asio::awaitable<std::expected<void, tdlib::error::Error>> SqliteBlobRepository::insert_blob(const Blob& blob) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.insert_blob", {"table", "blob"}, {"blob_id", blob.blob_id.str()},
                              {"size_bytes", blob.size_bytes});
    auto entered = span.enter();
    const auto& path = std::visit([](const auto& s) -> const std::filesystem::path& { return s.storage_path; },
                                  blob.storage);
    // The database keeps paths as text; a path that is not UTF-8 is never written.
    if (!tdlib::text::is_valid_utf8(path.native())) {
        co_return std::unexpected(tdlib::error::Error::msg("blob storage path must be valid UTF-8"));
    }
    sql::InsertBuilder b("blob");
    b.value("blob_id", blob.blob_id.str());
    // These names are part of the stored format: map_blob compares them literally, so renaming one
    // would make existing rows unreadable. For local_fs the algorithm column is left out of the
    // INSERT.
    if (const auto* enc = std::get_if<td_core::EncryptedFs>(&blob.storage)) {
        b.value("storage_backend", std::string("encrypted_fs")).value("storage_path", path.native());
        b.value("encryption_algo", enc->encryption_algo);
    } else {
        b.value("storage_backend", std::string("local_fs")).value("storage_path", path.native());
    }
    b.value("size_bytes", blob.size_bytes)
        .value("content_hash", blob.content_hash.to_string())
        .value("created_at_ms", blob.created_at_ms)
        .optional("compressed_size", blob.compressed_size);
    // The job owns both the builder and a pool copy, so it uses neither this repository nor the
    // argument while it runs on the other thread.
    auto job = [pool = pool_, b = std::move(b)] { return execute_insert(pool, b); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

boost::asio::awaitable<std::expected<std::optional<Blob>, tdlib::error::Error>> SqliteBlobRepository::query_blob_by_hash(
    const td_core::clipboard::ContentHash& content_hash) {
    // A content hash of copied data is logged only as a keyed tag.
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.query_blob_by_hash", {"table", "blob"},
                              {"content_hash", td_core::clipboard::identity_key_log_tag(content_hash.to_string())});
    auto entered = span.enter();
    auto job = [pool = pool_, hash = content_hash.to_string()]() -> Outcome<std::optional<Blob>> {
        TD_DB_TRY(auto conn, pool.get());
        // The column order here is the contract with map_blob. With equal hashes in several rows,
        // the one returned is unspecified, as there is no ORDER BY.
        auto s = conn->prepare("SELECT blob_id, storage_path, storage_backend, size_bytes, content_hash, "
                               "encryption_algo, created_at_ms, compressed_size FROM blob WHERE content_hash = ? LIMIT ?");
        if (!s) return std::unexpected(fmt::format("Database error: {}", s.error().message));
        if (auto b = s->bind_all(hash, std::int64_t{1}); !b) {
            return std::unexpected(fmt::format("Database error: {}", b.error().message));
        }
        auto row = s->step();
        if (!row) return std::unexpected(fmt::format("Database error: {}", row.error().message));
        // Reaching the end without a row is success with an empty optional; a failed step was
        // handled just above.
        if (!*row) return std::nullopt;
        // Errors from map_blob are passed on unchanged, since it has already prefixed those that
        // came from column reads.
        TD_DB_TRY(auto blob, map_blob(*s));
        return std::optional<Blob>(std::move(blob));
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

}  // namespace td_infra::db::repositories

/*
 * Keeps blob metadata in the blob table and the digest belonging to a plaintext hash in
 * blob_reference. A public method first turns its arguments into bindable values, captures them by
 * value with a copy of the pool, and hands that closure to run_job, which runs it as a blocking
 * job and converts failure text into the method's error type. Rows come back through map_blob or a
 * hex decode, and both reject data they cannot interpret. An absent row is a success holding
 * nullopt, not an error. The SELECT texts and the positional column reads must change together.
 */
#include "td_infra/db/repositories/blob.hpp"

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/encoding.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::Blob;

namespace {

constexpr std::string_view kTarget = "td_infra::db::repositories::blob_repo";

// Builds a Blob from the current row, so the caller must already have stepped the statement onto
// one. Columns are read by position, 0 to 7, in the order of the SELECT in query_blob_by_hash; a
// column inserted in the middle there would shift the reads here.
Outcome<Blob> map_blob(const sql::Statement& s) {
    // The inner lambda gives TD_DB_TRY its own function to return from: a failed column read
    // leaves as plain text, and the "Database error: " prefix is added in one place below.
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
        // The algorithm is read as optional because local_fs rows are written without one, but an
        // encrypted_fs row cannot be rebuilt without it and fails the call.
        if (!algo) return std::unexpected(std::string("encryption_algo is missing"));
        blob.storage = td_core::EncryptedFs{path, *algo};
    } else {
        // Backend names are matched exactly, so a new storage kind has to be added both here and
        // in insert_blob, or its rows could not be read back.
        return std::unexpected(fmt::format("unknown storage backend: {}", backend));
    }
    // insert_blob writes this column with to_string, so parse has to accept that form.
    auto parsed = td_core::clipboard::ContentHash::parse(hash);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    blob.blob_id = td_core::BlobId(std::move(id));
    blob.size_bytes = size;
    blob.content_hash = *parsed;
    blob.created_at_ms = created;
    blob.compressed_size = compressed;
    return blob;
}

// Gives 64 hex digits for 32 bytes. blob_reference is searched by this text, so a change of digit
// case or format would stop existing keys from matching.
std::string hex32(const std::array<std::uint8_t, 32>& bytes) { return tdlib::text::hex_encode(bytes); }

// Rounds towards minus infinity, where plain division rounds towards zero: 1999 gives 1, -1 gives
// -(1000 / 1000) = -1 instead of 0, -1000 gives -(1999 / 1000) = -1, and -1001 gives -2.
std::int64_t floor_seconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

// An asio coroutine does not run until it is awaited, so the blob behind this reference must still
// be alive then. The row's values go into the builder before the job starts, and the job itself
// does not refer to the caller's blob.
boost::asio::awaitable<std::expected<void, tdlib::error::Error>> SqliteBlobRepository::insert_blob(const Blob& blob) {
    auto span = TD_DEBUG_SPAN(kTarget, "infra.sqlite.insert_blob", {"table", "blob"}, {"blob_id", blob.blob_id.str()},
                              {"size_bytes", blob.size_bytes});
    auto entered = span.enter();
    // The explicit reference return type makes the visit yield the path inside blob.storage
    // instead of a copy, whichever alternative is held.
    const auto& path = std::visit([](const auto& s) -> const std::filesystem::path& { return s.storage_path; },
                                  blob.storage);
    // The database keeps paths as text; a path that is not UTF-8 is never written.
    if (!tdlib::text::is_valid_utf8(path.native())) {
        co_return std::unexpected(tdlib::error::Error::msg("blob storage path must be valid UTF-8"));
    }
    sql::InsertBuilder b("blob");
    b.value("blob_id", blob.blob_id.str());
    // The variant alternative picks the backend name that map_blob later switches on. The local_fs
    // branch does not name encryption_algo, so that column takes its default.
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
    // The builder is moved into the closure, so b must not be touched in this function after this
    // line.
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
        // There is no ORDER BY, so if several blobs share the hash, which of them is returned is
        // not defined. The limit is bound as 1 because one row is enough.
        auto s = conn->prepare("SELECT blob_id, storage_path, storage_backend, size_bytes, content_hash, "
                               "encryption_algo, created_at_ms, compressed_size FROM blob WHERE content_hash = ? LIMIT ?");
        // Prepare, bind and step failures get the same prefix that map_blob puts on failed column
        // reads; a failed pool check-out keeps its own text.
        if (!s) return std::unexpected(fmt::format("Database error: {}", s.error().message));
        if (auto b = s->bind_all(hash, std::int64_t{1}); !b) {
            return std::unexpected(fmt::format("Database error: {}", b.error().message));
        }
        auto row = s->step();
        if (!row) return std::unexpected(fmt::format("Database error: {}", row.error().message));
        if (!*row) return std::nullopt;
        // The statement is still on its row here. It was declared after conn, so it is destroyed
        // before the connection goes back to the pool.
        TD_DB_TRY(auto blob, map_blob(*s));
        return std::optional<Blob>(std::move(blob));
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

boost::asio::awaitable<std::expected<std::optional<td_core::BlobDigest>, std::string>>
SqliteBlobReferenceRepository::get_reference(const td_core::PlaintextHash& plaintext_hash) {
    auto job = [pool = pool_, key = hex32(plaintext_hash.bytes)]() -> Outcome<std::optional<td_core::BlobDigest>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare("SELECT plaintext_hash, digest, created_at FROM blob_reference "
                                        "WHERE plaintext_hash = ? LIMIT ?"));
        TD_DB_CHECK(s.bind_all(key, std::int64_t{1}));
        TD_DB_TRY(bool row, s.step());
        if (!row) return std::nullopt;
        // The key and created_at are not used in the result, but a failed read of either still
        // fails the lookup.
        TD_DB_TRY([[maybe_unused]] auto stored_key, s.get_text(0));
        TD_DB_TRY(auto digest_text, s.get_text(1));
        TD_DB_TRY([[maybe_unused]] auto created_at, s.get_i64(2));
        auto bytes = tdlib::text::hex_decode(digest_text);
        if (!bytes) return std::unexpected(fmt::format("invalid hex value: {}", bytes.error().to_string()));
        // The size check must come before the copy, which writes as many bytes as were decoded
        // into a 32-byte array. A text of 62 hex digits ends here as "expected 32 bytes, got 31".
        if (bytes->size() != 32) return std::unexpected(fmt::format("expected 32 bytes, got {}", bytes->size()));
        td_core::BlobDigest digest;
        std::copy(bytes->begin(), bytes->end(), digest.bytes.begin());
        return std::optional<td_core::BlobDigest>(digest);
    };
    co_return co_await run_job<std::string>(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> SqliteBlobReferenceRepository::upsert_reference(
    td_core::PlaintextHash plaintext_hash, td_core::BlobDigest digest) {
    // The clock is read before the job is queued, so the stored time is that of the call and does
    // not include a wait for a blocking thread.
    const std::int64_t now_s = floor_seconds(clock_->now_ms());
    auto job = [pool = pool_, key = hex32(plaintext_hash.bytes), value = hex32(digest.bytes), now_s]() -> Outcome<void> {
        // ON CONFLICT needs a unique index or primary key on plaintext_hash. The digest and time
        // are bound twice, for the insert and for the update, so on a repeated key created_at
        // becomes the time of the latest upsert.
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
        // The row count is dropped, so deleting a hash that has no row also succeeds.
        TD_DB_CHECK(execute_one(pool, "DELETE FROM blob_reference WHERE plaintext_hash = ?", key));
        return {};
    };
    co_return co_await run_job<std::string>(std::move(job));
}

}  // namespace td_infra::db::repositories

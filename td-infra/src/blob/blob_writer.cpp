#include "td_infra/blob/blob_writer.hpp"

#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::blob::blob_writer {

namespace {
constexpr std::string_view kTarget = "td_infra::blob::blob_writer";
}

boost::asio::awaitable<std::expected<td_core::BlobId, tdlib::error::Error>> BlobWriter::write_if_absent(
    const td_core::clipboard::ContentHash& content_hash, td_core::SharedBytes shared) {
    if (!shared) shared = td_core::share_bytes({});
    const std::span<const std::uint8_t> bytes = *shared;
    const auto hash = content_hash;
    // A content hash of copied data is logged only as a keyed tag.
    const std::string hash_tag = td_core::clipboard::identity_key_log_tag(hash.to_string());
    auto span = TD_DEBUG_SPAN(kTarget, "infra.blob.write_if_absent", {"size_bytes", bytes.size()}, {"content_hash", hash_tag});
    auto entered = span.enter();
    auto existing = co_await repo_->query_blob_by_hash(hash);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (*existing) co_return (*existing)->blob_id;

    td_core::BlobId blob_id(td_core::new_random_id());
    auto stored = co_await store_->put(blob_id, shared);
    if (!stored) co_return std::unexpected(std::move(stored.error()));

    td_core::Blob blob;
    blob.blob_id = blob_id;
    blob.storage = td_core::LocalFs{stored->path};
    blob.size_bytes = static_cast<std::int64_t>(bytes.size());
    blob.content_hash = hash;
    blob.created_at_ms = clock_->now_ms();
    if (stored->stored_size) blob.compressed_size = static_cast<std::int64_t>(*stored->stored_size);

    auto inserted = co_await repo_->insert_blob(blob);
    if (inserted) co_return blob_id;

    // Another writer of the same content may have inserted first; its row wins. The bytes stored
    // under our id stay in the store without a row.
    auto winner = co_await repo_->query_blob_by_hash(hash);
    if (!winner) co_return std::unexpected(std::move(winner.error()));
    if (!*winner) co_return std::unexpected(std::move(inserted.error()));
    TD_DEBUG(kTarget, "Insert raced with existing blob; returning existing record",
             {"error", inserted.error().message()}, {"content_hash", hash_tag});
    co_return (*winner)->blob_id;
}

}  // namespace td_infra::blob::blob_writer

/*
 * Stores blob rows and finds them again by content hash, so equal content can be matched to a blob
 * that already exists.
 */
#pragma once
// SQLite repository of blob rows.

#include "td_core/ports/blob.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

class SqliteBlobRepository final : public td_core::ports::BlobRepositoryPort {
public:
    explicit SqliteBlobRepository(DbPool pool) : pool_(std::move(pool)) {}

    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> insert_blob(const td_core::Blob& blob) override;
    // No match is a success holding an empty optional, kept apart from a database error.
    boost::asio::awaitable<std::expected<std::optional<td_core::Blob>, tdlib::error::Error>> query_blob_by_hash(
        const td_core::clipboard::ContentHash& content_hash) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories

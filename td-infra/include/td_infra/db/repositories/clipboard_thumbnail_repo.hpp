/*
 * Keeps thumbnails under their representation's id, so a generated preview can be read again
 * without decoding the image.
 */
#pragma once
// SQLite repository of representation thumbnails.

#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/db/pool.hpp"

namespace td_infra::db::repositories {

using td_core::ports::Task;

class SqliteThumbnailRepository final : public td_core::ports::ThumbnailRepositoryPort {
public:
    explicit SqliteThumbnailRepository(DbPool pool) : pool_(std::move(pool)) {}

    // An empty optional means no thumbnail is stored yet, which is a normal answer and not a
    // failure.
    Task<std::optional<td_core::clipboard::RepresentationThumbnail>> get_thumbnail(
        const td_core::RepresentationId& representation_id) override;
    Task<void> insert_thumbnail(const td_core::clipboard::RepresentationThumbnail& thumbnail) override;

private:
    DbPool pool_;
};

}  // namespace td_infra::db::repositories

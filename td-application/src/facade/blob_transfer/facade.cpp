#include "td_application/facade/blob_transfer/facade.hpp"

namespace td_application::facade::blob_transfer {

namespace pb = usecases::blob_transfer::publish_blob;

namespace {

td_core::EntryId or_new(std::optional<td_core::EntryId> id) {
    return id ? std::move(*id) : td_core::EntryId(td_core::new_random_id());
}

std::expected<pb::PublishedBlob, BlobTransferFacadeError> as_facade(std::expected<pb::PublishedBlob, PublishBlobError> r) {
    if (!r) return std::unexpected(BlobTransferFacadeError{BlobTransferFacadeError::Kind::Publish, r.error().to_string()});
    return std::move(*r);
}

}  // namespace

BlobTransferFacade::BlobTransferFacade(std::shared_ptr<const pb::PublishBlobUseCase> publish) : publish_(std::move(publish)) {}

boost::asio::awaitable<std::expected<pb::PublishedBlob, BlobTransferFacadeError>> BlobTransferFacade::publish_path(
    std::optional<td_core::EntryId> entry_id, std::filesystem::path path) const {
    // Named, not a temporary inside the co_await expression: g++ 12 destroys those twice.
    pb::PublishBlobRequest request = pb::PublishPath{std::move(path), or_new(std::move(entry_id))};
    auto published = co_await publish_->execute(std::move(request));
    co_return as_facade(std::move(published));
}

boost::asio::awaitable<std::expected<pb::PublishedBlob, BlobTransferFacadeError>> BlobTransferFacade::publish_bytes(
    std::optional<td_core::EntryId> entry_id, std::shared_ptr<const td_core::Bytes> bytes) const {
    pb::PublishBlobRequest request = pb::PublishBytes{or_new(std::move(entry_id)), std::move(bytes)};
    auto published = co_await publish_->execute(std::move(request));
    co_return as_facade(std::move(published));
}

}  // namespace td_application::facade::blob_transfer

/*
 * Resolves a blob id or a representation id to bytes and a MIME type. Both lookups work alike:
 * find the stored record, check that it belongs to the requested id, then load the bytes through
 * read_blob. The record comes first because it supplies the MIME type, and an id without a record
 * is reported as not found before blob storage is touched.
 */
#include "td_application/facade/resource/facade.hpp"

#include "tdlib/log/span.hpp"

namespace td_application::facade::resource {
namespace {

constexpr const char* kTarget = "td_application::facade::resource";

std::unexpected<ResourceError> failed(std::string text) {
    return std::unexpected(ResourceError{ResourceError::Kind::Failed, std::move(text)});
}
std::unexpected<ResourceError> not_found() { return std::unexpected(ResourceError{ResourceError::Kind::NotFound, {}}); }
std::unexpected<ResourceError> mismatch(std::string text) {
    return std::unexpected(ResourceError{ResourceError::Kind::Mismatch, std::move(text)});
}

}  // namespace

std::string ResourceError::to_string() const {
    switch (kind) {
        case Kind::NotFound: return "resource not found";
        case Kind::Mismatch: return "resource mismatch: " + detail;
        case Kind::Failed: return "failed to resolve resource: " + detail;
    }
    return detail;
}

// Turns a storage error into a Failed error, so the two callers pass its error on unchanged. A
// blob that cannot be read is therefore Failed, not NotFound, even though its record exists.
boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, ResourceError>> ResourceFacade::read_blob(
    td_core::BlobId id) {
    auto read = blobs_->get_block(id, 0);
    auto bytes = co_await std::move(read);
    if (!bytes) co_return failed(bytes.error().to_string());
    co_return std::move(*bytes);
}

boost::asio::awaitable<std::expected<ResolvedResource, ResourceError>> ResourceFacade::blob(std::string blob_id) {
    auto span = TD_INFO_SPAN(kTarget, "blob", {"blob_id", blob_id});
    auto in_span = span.enter();
    const td_core::BlobId id(blob_id);
    auto lookup = representations_->get_representation_by_blob_id(id);
    auto rep = co_await std::move(lookup);
    // The result has two layers: the outer one fails when the lookup itself broke, and the inner
    // one is empty when no record has this id.
    if (!rep) co_return failed(rep.error().to_string());
    if (!*rep) co_return not_found();
    // Guards against a record for some other blob, whose MIME type would then be paired with the
    // wrong bytes.
    if ((*rep)->blob_id() != id) co_return mismatch("representation blob id does not match request");
    auto read = read_blob(id);
    auto bytes = co_await std::move(read);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return ResolvedResource{std::move(*bytes), (*rep)->mime_type()};
}

boost::asio::awaitable<std::expected<ResolvedResource, ResourceError>> ResourceFacade::thumbnail(
    std::string representation_id) {
    auto span = TD_INFO_SPAN(kTarget, "thumbnail", {"representation_id", representation_id});
    auto in_span = span.enter();
    const td_core::RepresentationId id(representation_id);
    auto lookup = thumbnails_->get_thumbnail(id);
    auto meta = co_await std::move(lookup);
    if (!meta) co_return failed(meta.error().to_string());
    if (!*meta) co_return not_found();
    if ((*meta)->representation_id != id) co_return mismatch("thumbnail representation id does not match request");
    // The request names a representation, so the id of the blob to read has to come from the
    // thumbnail's record.
    auto read = read_blob((*meta)->thumbnail_blob_id);
    auto bytes = co_await std::move(read);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return ResolvedResource{std::move(*bytes), std::move((*meta)->thumbnail_mime_type)};
}

}  // namespace td_application::facade::resource

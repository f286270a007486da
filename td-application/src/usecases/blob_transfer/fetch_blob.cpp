#include "td_application/usecases/blob_transfer/fetch_blob.hpp"

#include <system_error>

#include "tdlib/async/runtime.hpp"

namespace td_application::usecases::blob_transfer::fetch_blob {

namespace {

using Kind = FetchBlobError::Kind;

std::unexpected<FetchBlobError> fail(Kind kind, std::string detail) { return std::unexpected(FetchBlobError{kind, std::move(detail)}); }
std::unexpected<FetchBlobError> transfer_failed(const td_core::BlobTransferError& e) { return fail(Kind::BlobTransfer, e.to_string()); }
// The port hands the repository's message without the repository error's own wording.
std::unexpected<FetchBlobError> reference_failed(const std::string& e) { return fail(Kind::BlobReference, "repository error: " + e); }

}  // namespace

FetchBlobUseCase::FetchBlobUseCase(FetchBlobPorts ports) : ports_(std::move(ports)) {}

boost::asio::awaitable<std::expected<FetchedBlob, FetchBlobError>> FetchBlobUseCase::fetch(
    td_core::ports::BlobFetchTicket ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
    td_core::ports::BlobFetchProgressSink* progress) const {
    auto digest = ports_.blobs->ticket_hash(ticket);
    if (!digest) co_return transfer_failed(digest.error());
    auto bytes = co_await ports_.blobs->fetch(ticket, max_bytes, progress);
    if (!bytes) co_return transfer_failed(bytes.error());
    td_core::SharedBytes content = std::move(*bytes);
    if (!content) content = td_core::share_bytes({});

    // Up to hundreds of megabytes: hashed on the blocking pool, the job holding its own buffer.
    // The job is named: a closure built inside the co_await expression is destroyed twice by g++ 12.
    auto job = [hasher = ports_.hasher, content] { return hasher->hash(*content); };
    auto hashed = co_await tdlib::async::run_blocking(std::move(job));
    if (!hashed) co_return fail(Kind::Hash, hashed.error().to_string());
    if (!*hashed) co_return fail(Kind::Hash, hashed->error().to_string());
    const td_core::PlaintextHash plaintext = **hashed;

    if (auto saved = co_await ports_.references->upsert_reference(plaintext, *digest); !saved) {
        co_return reference_failed(saved.error());
    }
    if (auto tagged = co_await ports_.blobs->tag(*digest, entry_id); !tagged) co_return transfer_failed(tagged.error());
    FetchedBlob fetched{std::move(entry_id), std::move(content), plaintext, *digest};
    co_return fetched;
}

boost::asio::awaitable<std::expected<FetchedBlobFile, FetchBlobError>> FetchBlobUseCase::fetch_to_path(
    td_core::ports::BlobFetchTicket ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
    std::filesystem::path destination, td_core::ports::BlobFetchProgressSink* progress) const {
    auto digest = co_await ports_.blobs->fetch_to_path(ticket, max_bytes, destination, progress);
    if (!digest) co_return transfer_failed(digest.error());
    // Files are keyed by their blob's digest, as publishing a file keys them.
    const td_core::PlaintextHash key{digest->bytes};
    if (auto saved = co_await ports_.references->upsert_reference(key, *digest); !saved) {
        co_return reference_failed(saved.error());
    }
    if (auto tagged = co_await ports_.blobs->tag(*digest, entry_id); !tagged) co_return transfer_failed(tagged.error());

    auto stat = [destination] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(destination, ec);
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
    };
    auto size = co_await tdlib::async::run_blocking(std::move(stat));
    FetchedBlobFile fetched{std::move(entry_id), key, *digest, size ? *size : 0};
    co_return fetched;
}

}  // namespace td_application::usecases::blob_transfer::fetch_blob

/*
 * Fetches a blob by ticket for a clipboard entry, either into memory or straight to a file, and
 * records which digest its content has. Both public fetches wrap a tagged variant that does the
 * work: transfer, then key, then reference row. The blob is tagged for the entry during the
 * transfer, so when a later step fails the wrapper drops the tag again before handing on the
 * error. After a success the tag stays until release is called for the entry.
 */
#include "td_application/usecases/blob_transfer/fetch_blob.hpp"

#include <system_error>

#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"

namespace td_application::usecases::blob_transfer::fetch_blob {

namespace {

constexpr std::string_view kTarget = "td_application::usecases::blob_transfer::fetch_blob";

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
    // The entry id is copied, not moved, into the inner fetch because the failure path below still
    // needs it to find the tag.
    auto fetching = fetch_tagged(std::move(ticket), entry_id, max_bytes, progress);
    auto fetched = co_await std::move(fetching);
    // Runs for whatever step failed, also one that came before the tag was set; the untag result
    // does not change what the caller gets.
    if (!fetched) co_await drop_tag_after_failure(entry_id);
    co_return fetched;
}

boost::asio::awaitable<std::expected<FetchedBlobFile, FetchBlobError>> FetchBlobUseCase::fetch_to_path(
    td_core::ports::BlobFetchTicket ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
    std::filesystem::path destination, td_core::ports::BlobFetchProgressSink* progress) const {
    auto fetching = fetch_file_tagged(std::move(ticket), entry_id, max_bytes, std::move(destination), progress);
    auto fetched = co_await std::move(fetching);
    // Same rule as in fetch: a file that arrived but whose reference could not be saved counts as
    // a failed fetch and loses its tag.
    if (!fetched) co_await drop_tag_after_failure(entry_id);
    co_return fetched;
}

boost::asio::awaitable<std::expected<void, FetchBlobError>> FetchBlobUseCase::release(td_core::EntryId entry_id) const {
    if (auto untagged = co_await ports_.blobs->untag(std::move(entry_id)); !untagged) co_return transfer_failed(untagged.error());
    co_return std::expected<void, FetchBlobError>{};
}

boost::asio::awaitable<void> FetchBlobUseCase::drop_tag_after_failure(td_core::EntryId entry_id) const {
    // The caller hears the fetch's failure; a tag that stays would keep the blob until the
    // entry's deletion, which never comes.
    const std::string id = entry_id.str();
    if (auto dropped = co_await release(std::move(entry_id)); !dropped) {
        TD_WARN(kTarget, "blob fetch: failed to drop the tag of an entry whose fetch failed", {"entry_id", id},
                {"error", dropped.error().to_string()});
    }
}

// The port tags the blob for the entry before its own protection from collection ends; the
// callers above drop that tag again when a later step fails.
boost::asio::awaitable<std::expected<FetchedBlob, FetchBlobError>> FetchBlobUseCase::fetch_tagged(
    td_core::ports::BlobFetchTicket ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
    td_core::ports::BlobFetchProgressSink* progress) const {
    // The digest comes from the ticket itself, so a ticket that yields none fails here before a
    // transfer is started.
    auto digest = ports_.blobs->ticket_hash(ticket);
    if (!digest) co_return transfer_failed(digest.error());
    auto bytes = co_await ports_.blobs->fetch(ticket, entry_id, max_bytes, progress);
    if (!bytes) co_return transfer_failed(bytes.error());
    td_core::SharedBytes content = std::move(*bytes);
    // A null buffer becomes an empty one, because the hash job dereferences it without a check.
    if (!content) content = td_core::share_bytes({});

    // Up to hundreds of megabytes: hashed on the blocking pool, the job holding its own buffer.
    // The job is named (HACKING.md).
    auto job = [hasher = ports_.hasher, content] { return hasher->hash(*content); };
    auto hashed = co_await tdlib::async::run_blocking(std::move(job));
    // Two results are nested: the outer one fails when the pool did not run the job, the inner one
    // when the hasher reported an error. Both end as Kind::Hash.
    if (!hashed) co_return fail(Kind::Hash, hashed.error().to_string());
    if (!*hashed) co_return fail(Kind::Hash, hashed->error().to_string());
    const td_core::PlaintextHash plaintext = **hashed;

    // Pairs the hash of the plain content with the blob's digest, the same pairing publish_bytes
    // looks up to avoid storing known content twice.
    if (auto saved = co_await ports_.references->upsert_reference(plaintext, *digest); !saved) {
        co_return reference_failed(saved.error());
    }
    FetchedBlob fetched{std::move(entry_id), std::move(content), plaintext, *digest};
    co_return fetched;
}

boost::asio::awaitable<std::expected<FetchedBlobFile, FetchBlobError>> FetchBlobUseCase::fetch_file_tagged(
    td_core::ports::BlobFetchTicket ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
    std::filesystem::path destination, td_core::ports::BlobFetchProgressSink* progress) const {
    auto digest = co_await ports_.blobs->fetch_to_path(ticket, entry_id, max_bytes, destination, progress);
    if (!digest) co_return transfer_failed(digest.error());
    // Files are keyed by their blob's digest, as publishing a file keys them.
    const td_core::PlaintextHash key{digest->bytes};
    if (auto saved = co_await ports_.references->upsert_reference(key, *digest); !saved) {
        co_return reference_failed(saved.error());
    }

    auto stat = [destination] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(destination, ec);
        // A file that cannot be stat-ed reports 0 instead of failing: the content has arrived and
        // its reference is saved by now.
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
    };
    auto size = co_await tdlib::async::run_blocking(std::move(stat));
    // A pool that did not run the job also gives 0, so a size of 0 means either an empty file or
    // an unknown size.
    FetchedBlobFile fetched{std::move(entry_id), key, *digest, size ? *size : 0};
    co_return fetched;
}

}  // namespace td_application::usecases::blob_transfer::fetch_blob

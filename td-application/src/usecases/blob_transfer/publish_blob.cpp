/*
 * Puts clipboard content into the blob store for an entry and returns a ticket by which it can be
 * fetched. Content in memory is hashed first, and a blob already stored for that hash is tagged
 * and reused; otherwise the bytes are published and the reference row is written. A file goes to
 * the store by path without such a lookup and is keyed by its digest. In each case the ticket is
 * issued last, once the blob is held for the entry, and the time taken by the steps is logged.
 */
#include "td_application/usecases/blob_transfer/publish_blob.hpp"

#include <chrono>

#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"

namespace td_application::usecases::blob_transfer::publish_blob {

namespace {

constexpr std::string_view kTarget = "td_application::usecases::blob_transfer::publish_blob";

using Kind = PublishBlobError::Kind;
using Out = std::expected<PublishedBlob, PublishBlobError>;

std::unexpected<PublishBlobError> fail(Kind kind, std::string detail) { return std::unexpected(PublishBlobError{kind, std::move(detail)}); }
std::unexpected<PublishBlobError> transfer_failed(const td_core::BlobTransferError& e) { return fail(Kind::BlobTransfer, e.to_string()); }
std::unexpected<PublishBlobError> reference_failed(const std::string& e) {
    return fail(Kind::BlobReference, "repository error: " + e);
}

// Whole milliseconds of a monotonic clock since `start`.
class Stopwatch {
public:
    // Returns the time since the previous lap, or since construction for the first, and restarts
    // the clock, so that each logged figure covers one step and not the total. Parts of a
    // millisecond are cut off: a step of 1.9 ms logs as 1.
    std::int64_t lap() {
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
        start_ = now;
        return ms;
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

PublishBlobUseCase::PublishBlobUseCase(PublishBlobPorts ports) : ports_(std::move(ports)) {}

boost::asio::awaitable<Out> PublishBlobUseCase::execute(PublishBlobRequest request) const {
    // The request stays in this frame while the part that handles it runs.
    if (const auto* bytes = std::get_if<PublishBytes>(&request)) co_return co_await publish_bytes(*bytes);
    co_return co_await publish_path(std::get<PublishPath>(request));
}

boost::asio::awaitable<Out> PublishBlobUseCase::publish_bytes(const PublishBytes& request) const {
    // A null buffer and an empty one are refused alike, before the job below dereferences the
    // buffer.
    if (!request.bytes || request.bytes->empty()) co_return fail(Kind::EmptyPlaintext, {});
    Stopwatch clock;
    // Up to hundreds of megabytes: hashed on the blocking pool, the job holding its own buffer. The
    // job is named (HACKING.md): built as a temporary, it released the shared buffer once too
    // often.
    auto hash_job = [hasher = ports_.hasher, bytes = request.bytes] { return hasher->hash(*bytes); };
    auto hashed = co_await tdlib::async::run_blocking(std::move(hash_job));
    // The outer result tells whether the pool ran the job, the inner one whether the hasher
    // succeeded.
    if (!hashed) co_return fail(Kind::Hash, hashed.error().to_string());
    if (!*hashed) co_return fail(Kind::Hash, hashed->error().to_string());
    const td_core::PlaintextHash plaintext = **hashed;
    const auto hash_ms = clock.lap();

    auto found = co_await ports_.references->get_reference(plaintext);
    // A failed lookup ends the publish; a lookup that finds no row is a success with an empty
    // optional and leads to a fresh store.
    if (!found) co_return reference_failed(found.error());
    const auto lookup_ms = clock.lap();

    if (*found) {
        // A row alone does not prove the blob is still there, as the row and the blob live in
        // different places. The store is asked before the digest is reused.
        auto held = co_await ports_.blobs->has(**found);
        if (!held) co_return transfer_failed(held.error());
        if (*held) {
            // The reused blob was stored for an earlier publish, so this entry needs its own tag;
            // without it the blob would not be held on this entry's behalf. The tag is set before
            // a ticket is given out.
            if (auto tagged = co_await ports_.blobs->tag(**found, request.entry_id); !tagged) co_return transfer_failed(tagged.error());
            const auto tag_ms = clock.lap();
            auto ticket = co_await ports_.blobs->issue_ticket(**found);
            if (!ticket) co_return transfer_failed(ticket.error());
            const auto ticket_ms = clock.lap();
            TD_INFO(kTarget, "publish_blob: reused existing digest", {"entry_id", request.entry_id.str()},
                    {"bytes", request.bytes->size()}, {"reused_existing", true}, {"hash_ms", hash_ms}, {"lookup_ms", lookup_ms},
                    {"tag_ms", tag_ms}, {"ticket_ms", ticket_ms});
            co_return PublishedBlob{std::move(*ticket), true};
        }
    }

    // Not cached, or the cached blob has left the store: stored afresh, and the row replaced.
    auto shared = request.bytes;
    // Copies are handed over because the request is const and its entry id and byte count are
    // still logged at the end.
    auto entry_id = request.entry_id;
    auto digest = co_await ports_.blobs->publish(std::move(shared), std::move(entry_id));
    if (!digest) co_return transfer_failed(digest.error());
    const auto publish_ms = clock.lap();
    // Written only after the store has returned a digest, so a failed publish adds no row that
    // points at nothing.
    if (auto saved = co_await ports_.references->upsert_reference(plaintext, *digest); !saved) co_return reference_failed(saved.error());
    const auto save_ref_ms = clock.lap();
    auto ticket = co_await ports_.blobs->issue_ticket(*digest);
    if (!ticket) co_return transfer_failed(ticket.error());
    const auto ticket_ms = clock.lap();
    TD_INFO(kTarget, "publish_blob: new blob added", {"entry_id", request.entry_id.str()}, {"bytes", request.bytes->size()},
            {"reused_existing", false}, {"hash_ms", hash_ms}, {"lookup_ms", lookup_ms}, {"publish_ms", publish_ms},
            {"save_ref_ms", save_ref_ms}, {"ticket_ms", ticket_ms});
    co_return PublishedBlob{std::move(*ticket), false};
}

boost::asio::awaitable<Out> PublishBlobUseCase::publish_path(const PublishPath& request) const {
    Stopwatch clock;
    // Streamed by the store from the file; never read whole here.
    auto digest = co_await ports_.blobs->publish_path(request.path, request.entry_id);
    if (!digest) co_return transfer_failed(digest.error());
    const auto publish_ms = clock.lap();
    // Files are keyed by their digest: no plaintext digest is made and no cache lookup done first.
    const td_core::PlaintextHash key{digest->bytes};
    // The key and the value carry the same digest bytes here, whereas publish_bytes stores the
    // plaintext hash as the key.
    if (auto saved = co_await ports_.references->upsert_reference(key, *digest); !saved) {
        co_return reference_failed(saved.error());
    }
    const auto save_ref_ms = clock.lap();
    auto ticket = co_await ports_.blobs->issue_ticket(*digest);
    if (!ticket) co_return transfer_failed(ticket.error());
    const auto ticket_ms = clock.lap();
    TD_INFO(kTarget, "publish_blob: streamed from path", {"entry_id", request.entry_id.str()}, {"path", request.path.string()},
            {"publish_ms", publish_ms}, {"save_ref_ms", save_ref_ms}, {"ticket_ms", ticket_ms});
    // The flag is false even if the store held the same content before, because this path does not
    // ask.
    co_return PublishedBlob{std::move(*ticket), false};
}

}  // namespace td_application::usecases::blob_transfer::publish_blob

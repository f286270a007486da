/*
 * Turns a stored representation into something a reader can use: its bytes, or a reference to a
 * stored blob. Inline and BlobReady are answered from the representation itself, and Lost is an
 * error. Staged, Processing and Failed look first in the memory cache and then in the spool. A hit
 * in either place also hands the id back to the background worker, so that reading a payload
 * pushes its unfinished processing along.
 */
#include "td_infra/clipboard/payload_resolver.hpp"

#include <fmt/format.h>

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_infra::clipboard::payload_resolver {

namespace {
constexpr const char* kTarget = "td_infra::clipboard::payload_resolver";
using td_core::clipboard::PayloadState;
using td_core::clipboard::ResolvedInlineBytes;
using td_core::clipboard::ResolvedPayload;
using td_core::clipboard::ResolvedStoredBlob;
using tdlib::error::Error;
}  // namespace

PayloadResolver::PayloadResolver(std::shared_ptr<representation_cache::RepresentationCache> cache,
                                 std::shared_ptr<spool_manager::SpoolManager> spool, BlobWorkerSender worker)
    : cache_(std::move(cache)), spool_(std::move(spool)), worker_(std::move(worker)) {}

// Uses try_send so that a reader is not held up by the worker's queue. A failed send is only
// logged, because the caller already has the bytes it was asked for.
void PayloadResolver::requeue(const td_core::RepresentationId& id) {
    if (auto sent = worker_.try_send(id); !sent) {
        TD_WARN(kTarget, "Failed to re-queue representation for background processing", {"representation_id", id.str()},
                {"error", send_error_text(sent.error())});
    }
}

boost::asio::awaitable<std::expected<ResolvedPayload, Error>> PayloadResolver::resolve(
    const td_core::clipboard::SnapshotRepresentation& rep) {
    const auto& id = rep.id();
    auto span = TD_INFO_SPAN(kTarget, "infra.payload.resolve", {"representation_id", id.str()},
                             {"format_id", rep.format_id()});
    auto in_span = span.enter();
    // A generic binary type stands in for a missing one, so the resolved payload has a MIME string
    // in either case. It is moved into the result, which is fine because each path that uses it
    // returns at once.
    std::string mime = rep.mime_type().value_or("application/octet-stream");
    const auto state = rep.payload_state();
    switch (state.kind()) {
        case PayloadState::Kind::Inline: {
            // Inline promises that the data is present. If it is not, the representation is
            // inconsistent, and the call fails here instead of falling back to the cache or spool.
            if (!rep.inline_data()) {
                auto e = Error::msg(fmt::format("payload_state Inline but inline_data is None for {}", id.str()));
                TD_ERROR(kTarget, "Inline payload is missing inline_data", {"representation_id", id.str()},
                         {"error", e.to_string()});
                co_return std::unexpected(std::move(e));
            }
            TD_DEBUG(kTarget, "Resolving from inline data", {"representation_id", id.str()});
            co_return ResolvedPayload{ResolvedInlineBytes{*rep.inline_data(), std::move(mime)}};
        }
        case PayloadState::Kind::BlobReady: {
            // The same rule as for Inline: BlobReady without a blob id is reported as an error and
            // not looked up elsewhere.
            if (!rep.blob_id()) {
                auto e = Error::msg(fmt::format("payload_state BlobReady but blob_id is None for {}", id.str()));
                TD_ERROR(kTarget, "BlobReady payload is missing blob_id", {"representation_id", id.str()},
                         {"error", e.to_string()});
                co_return std::unexpected(std::move(e));
            }
            TD_DEBUG(kTarget, "Resolving from existing blob reference", {"representation_id", id.str()});
            co_return ResolvedPayload{ResolvedStoredBlob{*rep.blob_id(), std::move(mime)}};
        }
        case PayloadState::Kind::Lost:
            co_return std::unexpected(Error::msg(fmt::format("payload is lost for {}: {}", id.str(),
                                                             rep.last_error().value_or("payload marked as lost"))));
        // These states leave the switch and share the lookup below. Failed is among them because
        // the bytes may still be in the cache or spool, and finding them queues the id for another
        // attempt.
        case PayloadState::Kind::Staged:
        case PayloadState::Kind::Processing:
        case PayloadState::Kind::Failed:
            break;
    }
    // A cached empty payload still counts as a hit: the cache stores it as a non-null pointer to
    // zero bytes, and returns null for an unknown id.
    if (auto cached = co_await cache_->get(id)) {
        TD_DEBUG(kTarget, "Resolving from cache bytes", {"representation_id", id.str()});
        requeue(id);
        co_return ResolvedPayload{ResolvedInlineBytes{*cached, std::move(mime)}};
    }
    // The result has two layers. The outer one tells whether the read worked, the inner one
    // whether the spool has a file for this id.
    auto read = co_await spool_->read(id);
    if (!read) {
        TD_ERROR(kTarget, "Failed to read bytes from spool", {"representation_id", id.str()},
                 {"error", read.error().to_string()});
        co_return std::unexpected(std::move(read.error()));
    }
    // Nothing is queued on this path, since neither the cache nor the spool has bytes to process.
    if (!*read) {
        TD_WARN(kTarget, "Bytes not available in cache or spool", {"representation_id", id.str()},
                {"payload_state", state.debug()});
        co_return std::unexpected(Error::msg(fmt::format("payload bytes not available for {}", id.str())));
    }
    TD_DEBUG(kTarget, "Resolving from spool bytes", {"representation_id", id.str()});
    requeue(id);
    // The spool read produced its own buffer, so it can be moved out, whereas the cached bytes
    // above are copied because the cache shares them.
    co_return ResolvedPayload{ResolvedInlineBytes{std::move(**read), std::move(mime)}};
}

}  // namespace td_infra::clipboard::payload_resolver

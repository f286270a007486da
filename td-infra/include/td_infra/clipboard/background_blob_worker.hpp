#pragma once
// Turns staged representations into stored blobs, one at a time: claim (Staged/Processing →
// Processing), bytes from the cache or the spool, non-PNG/WebP images converted to PNG, stored
// once per content hash, BlobReady, spool file deleted, thumbnail for images. Failed attempts are
// retried with a growing delay; after the last one the representation is Failed.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/clipboard/thumbnail_generator_port.hpp"
#include "td_core/space_switch_pause.hpp"
#include "td_core/ports/blob.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/representation_cache.hpp"
#include "td_infra/clipboard/spool_manager.hpp"
#include "tdlib/async/clock.hpp"

namespace td_infra::clipboard::background_blob_worker {

struct BlobWorkerServices {
    std::shared_ptr<representation_cache::RepresentationCache> cache;
    std::shared_ptr<spool_manager::SpoolManager> spool;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations;
    std::shared_ptr<td_core::ports::BlobWriterPort> blob_writer;
    std::shared_ptr<td_core::clipboard::ContentHashPort> hasher;
    std::shared_ptr<td_core::ports::ThumbnailRepositoryPort> thumbnails;
    std::shared_ptr<td_core::clipboard::ThumbnailGeneratorPort> thumbnail_generator;
    std::shared_ptr<tdlib::async::ClockPort> clock;
    // Sleeps between attempts and while waiting for an unlock.
    std::shared_ptr<tdlib::async::MonotonicClock> monotonic;
    // Whether blobs can be sealed now. While not, representations stay Staged with their spool
    // files; once it is, `requeue_staged` is run to hand them to the worker again.
    std::function<bool()> session_ready;
    std::function<boost::asio::awaitable<void>()> requeue_staged;
    // Blobs are sealed under the space key, which a space switch replaces: while one runs they
    // stay Staged likewise, and the switch waits for the one being stored (none: never paused).
    std::shared_ptr<td_core::SpaceSwitchPause> switch_pause;
};

struct BlobWorkerConfig {
    std::chrono::milliseconds retry_base_delay{250};
    std::uint32_t max_attempts = 5;
    std::chrono::milliseconds unlock_poll_interval{2000};
};

class BackgroundBlobWorker : public std::enable_shared_from_this<BackgroundBlobWorker> {
public:
    BackgroundBlobWorker(BlobWorkerServices services, BlobWorkerConfig config = {});

    // The task body: until every sender is gone and the queue is drained.
    boost::asio::awaitable<void> run(BlobWorkerReceiver receiver);
    // The retrying processing of one id; the last attempt's error when all failed.
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> process_with_retry(const td_core::RepresentationId& id);
    // One attempt.
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> process_once(const td_core::RepresentationId& id);

private:
    boost::asio::awaitable<void> make_thumbnail(const td_core::RepresentationId& id,
                                                const td_core::Bytes& stored_bytes,
                                                const std::optional<std::vector<std::uint8_t>>& rgba,
                                                std::uint32_t width, std::uint32_t height);
    boost::asio::awaitable<void> wait_for_unlock_then_requeue();

    BlobWorkerServices s_;
    BlobWorkerConfig config_;
    std::atomic<bool> waiting_for_unlock_{false};
};

}  // namespace td_infra::clipboard::background_blob_worker

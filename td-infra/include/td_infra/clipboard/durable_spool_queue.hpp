#pragma once
// Hands staged bytes to the spool: writes the spool file before it returns; the blob worker is
// told once the row that names the file is committed, without waiting. Files evicted to keep the spool bounded are marked Lost unless their
// bytes are still cached.

#include <memory>

#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/clipboard/representation_cache.hpp"
#include "td_infra/clipboard/spool_manager.hpp"
#include "tdlib/async/mpsc.hpp"

namespace td_infra::clipboard {

// The blob worker's queue of representation ids (capacity 100).
using BlobWorkerSender = tdlib::async::mpsc::Sender<td_core::RepresentationId>;
using BlobWorkerReceiver = tdlib::async::mpsc::Receiver<td_core::RepresentationId>;
inline constexpr std::size_t kBlobWorkerChannelCapacity = 100;

// "no available capacity" or "channel closed", the texts logged for a refused send.
template <class T>
const char* send_error_text(const tdlib::async::TrySendError<T>& e) {
    return e.is_full() ? "no available capacity" : "channel closed";
}

namespace durable_spool_queue {

// Marks each evicted representation Lost (from Staged or Processing) unless the cache still holds
// its bytes; logs under `target`.
boost::asio::awaitable<void> mark_evicted_lost(const std::vector<td_core::RepresentationId>& evicted,
                                               representation_cache::RepresentationCache& cache,
                                               td_core::ports::ClipboardRepresentationRepository& repository,
                                               const char* target);

class DurableSpoolQueue final : public td_core::clipboard::SpoolQueuePort {
public:
    DurableSpoolQueue(std::shared_ptr<spool_manager::SpoolManager> spool, BlobWorkerSender worker,
                      std::shared_ptr<representation_cache::RepresentationCache> cache,
                      std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> repository);

    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> write(
        td_core::clipboard::SpoolRequest request) override;
    void notify(const td_core::RepresentationId& representation_id) override;
    // write, then notify.
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> enqueue(td_core::clipboard::SpoolRequest request);

private:
    std::shared_ptr<spool_manager::SpoolManager> spool_;
    BlobWorkerSender worker_;
    std::shared_ptr<representation_cache::RepresentationCache> cache_;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> repository_;
};

}  // namespace durable_spool_queue
}  // namespace td_infra::clipboard

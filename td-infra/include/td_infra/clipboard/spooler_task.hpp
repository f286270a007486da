#pragma once
// The asynchronous way into the spool: takes spool requests off its channel, writes each file,
// keeps the cached entry's status in step and tells the blob worker.

#include <memory>

#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/representation_cache.hpp"
#include "td_infra/clipboard/spool_manager.hpp"

namespace td_infra::clipboard::spooler_task {

inline constexpr std::size_t kSpoolRequestChannelCapacity = 100;
using SpoolRequestReceiver = tdlib::async::mpsc::Receiver<td_core::clipboard::SpoolRequest>;

class SpoolerTask {
public:
    SpoolerTask(SpoolRequestReceiver requests, std::shared_ptr<representation_cache::RepresentationCache> cache,
                std::shared_ptr<spool_manager::SpoolManager> spool, BlobWorkerSender worker);

    // Until every sender is gone and the queue is drained.
    boost::asio::awaitable<void> run();

private:
    SpoolRequestReceiver requests_;
    std::shared_ptr<representation_cache::RepresentationCache> cache_;
    std::shared_ptr<spool_manager::SpoolManager> spool_;
    BlobWorkerSender worker_;
};

}  // namespace td_infra::clipboard::spooler_task

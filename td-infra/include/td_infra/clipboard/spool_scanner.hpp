#pragma once
// Leftover spool files at start (and again after the session is unlocked): representations still
// Staged or Processing are handed to the blob worker; files of missing or settled rows go.

#include <memory>

#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/spool_manager.hpp"

namespace td_infra::clipboard::spool_scanner {

class SpoolScanner {
public:
    SpoolScanner(std::shared_ptr<spool_manager::SpoolManager> spool,
                 std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations,
                 BlobWorkerSender worker);

    // The number of representations handed to the worker, or the listing's error. Sends wait
    // for room in the worker's queue, so no leftover is dropped however many there are.
    boost::asio::awaitable<std::expected<std::uint64_t, tdlib::error::Error>> scan();

private:
    std::shared_ptr<spool_manager::SpoolManager> spool_;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations_;
    BlobWorkerSender worker_;
};

}  // namespace td_infra::clipboard::spool_scanner

#pragma once
// Leftover spool files at start (and again after the session is unlocked): representations still
// Staged or Processing are handed to the blob worker; files of missing or settled rows go.

#include <memory>

#include "td_core/ports/clipboard_history.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/spool_manager.hpp"

namespace td_infra::clipboard::spool_scanner {

// The last error of a representation whose staged bytes a crash took with it.
inline constexpr const char* kInterruptedWriteError = "staged bytes were lost: the spool write was interrupted";

class SpoolScanner {
public:
    SpoolScanner(std::shared_ptr<spool_manager::SpoolManager> spool,
                 std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations,
                 BlobWorkerSender worker);

    // The number of representations handed to the worker, or the listing's error. Sends wait
    // for room in the worker's queue, so no leftover is dropped however many there are.
    boost::asio::awaitable<std::expected<std::uint64_t, tdlib::error::Error>> scan();

    // Before the first scan, while nothing writes the spool: removes the temporaries of writes a
    // crash interrupted. Their representations, still Staged or Processing with no spool file,
    // and every Staged one with no spool file (after a restart no cached bytes are left either),
    // can never be stored: they become Lost. Answers how many were marked.
    boost::asio::awaitable<std::expected<std::uint64_t, tdlib::error::Error>> drop_interrupted_writes();

private:
    std::shared_ptr<spool_manager::SpoolManager> spool_;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations_;
    BlobWorkerSender worker_;
};

}  // namespace td_infra::clipboard::spool_scanner

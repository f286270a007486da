#pragma once
// Hands stored entries to the live search index, one at a time in the order they were stored,
// each inside the span "search.live_index" opened where it was handed over; the outcome is logged
// under the caller's target and changes nothing else. Whoever hands an entry over does not wait
// for it: a copy whose indexing takes long never holds the next copy.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "td_core/clipboard/watcher_ports.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/log/span.hpp"

namespace td_desktop::daemon::workers {

class LiveIndexQueue : public std::enable_shared_from_this<LiveIndexQueue> {
public:
    // The captured bytes of at most this many waiting entries are kept to stand in for payloads
    // not settled yet; the others are read from what is stored, as a rebuild reads them.
    static constexpr std::size_t kHeldSnapshots = 8;

    explicit LiveIndexQueue(std::string target) : target_(std::move(target)) {}

    // Queues the entry and returns at once; the first entry queued while none runs starts the
    // task that indexes them, on `ex`.
    void post(const tdlib::async::Executor& ex, std::shared_ptr<td_core::clipboard::LiveIndexPort> index,
              std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot);

private:
    struct Job {
        std::shared_ptr<td_core::clipboard::LiveIndexPort> index;
        std::string entry_id;
        std::optional<td_core::clipboard::ClipboardSnapshot> snapshot;
        tdlib::log::Span span;
    };
    static boost::asio::awaitable<void> drain(std::shared_ptr<LiveIndexQueue> self);
    boost::asio::awaitable<void> index_one(Job job);

    const std::string target_;
    std::mutex mu_;
    std::deque<Job> jobs_;
    std::size_t held_ = 0;  // jobs that keep their snapshot
    bool draining_ = false;
};

}  // namespace td_desktop::daemon::workers

#pragma once
// The one parking primitive behind every async type here: an event count. A waiter reads the
// epoch, checks its condition under the owner's lock, and parks on that epoch; any change of the
// condition is followed by notify_all(), which moves the epoch, so a wake-up is never missed.
// Waiters are only told to look again; nothing is handed to them, so a waiter that gives up
// (cancelled, aborted) can never take an item with it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tdlib::async::detail {

struct Waiter;

class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    ~WaitList();

    std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
    // Moves the epoch and wakes every parked waiter.
    void notify_all();

private:
    friend struct WaitListAccess;
    std::mutex mu_;
    std::atomic<std::uint64_t> epoch_{0};
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

struct WaitOn {
    WaitList* list;
    std::uint64_t epoch;
};

// Resumes once a list's epoch differs from the given one. Cancellation of the awaiting task ends
// the wait with boost::system::system_error(operation_aborted).
boost::asio::awaitable<void> wait(WaitOn a);
boost::asio::awaitable<void> wait(WaitOn a, WaitOn b);

// A fair coin for choosing between two ready sources.
bool coin_flip() noexcept;

}  // namespace tdlib::async::detail

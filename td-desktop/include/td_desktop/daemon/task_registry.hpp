#pragma once
// The long-running payload tasks of the daemon, by name. The registry has a cancellation token of
// its own (the workers' shutdown never reaches it); releasing the registry aborts every task that
// still runs.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/mutex.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/async/task_set.hpp"

namespace td_desktop::daemon {

class TaskRegistry {
public:
    using Task = std::function<boost::asio::awaitable<void>(tdlib::async::CancellationToken)>;

    explicit TaskRegistry(tdlib::async::Executor executor);

    // Starts `task` with a child of the registry's token; completes once it is in the set.
    // Finished tasks stay in the set until the registry is released.
    boost::asio::awaitable<void> spawn(const char* name, Task task);

    const tdlib::async::CancellationToken& token() const noexcept { return token_; }

private:
    tdlib::async::CancellationToken token_;
    tdlib::async::Mutex mutex_;
    tdlib::async::TaskSet<void> tasks_;
};

}  // namespace td_desktop::daemon

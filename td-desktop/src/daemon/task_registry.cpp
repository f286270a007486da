/*
 * Starts named background tasks, handing each a child of the registry's token so that cancelling
 * that token reaches them all. The async mutex is held while a task is added to the shared set,
 * not while it runs.
 */
#include "td_desktop/daemon/task_registry.hpp"

#include "tdlib/log/log.hpp"

namespace td_desktop::daemon {
namespace {

// `name` is kept as a bare pointer and read when the task ends, so it must outlive the task.
// `task` stays in this frame because its coroutine may use its captures.
boost::asio::awaitable<void> run_named(const char* name, TaskRegistry::Task task, tdlib::async::CancellationToken token) {
    auto body = task(std::move(token));
    co_await std::move(body);
    TD_DEBUG("td_desktop::daemon::task_registry", "Task completed", {"task", std::string(name)});
}

}  // namespace

TaskRegistry::TaskRegistry(tdlib::async::Executor executor) : tasks_(std::move(executor)) {}

boost::asio::awaitable<void> TaskRegistry::spawn(const char* name, Task task) {
    auto child = token_.child_token();
    auto lock = mutex_.lock();
    auto guard = co_await std::move(lock);
    auto body = run_named(name, std::move(task), std::move(child));
    tasks_.spawn(std::move(body));
}

}  // namespace td_desktop::daemon

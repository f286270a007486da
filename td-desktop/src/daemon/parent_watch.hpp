#pragma once
// The gui-managed daemon's watch on its parent shell: the shell keeps the daemon's standard input
// open and quiet for as long as it runs.
#include <expected>
#include <memory>
#include <thread>

#include "tdlib/async/cancel.hpp"
#include "tdlib/error/error.hpp"

namespace td_desktop::daemon {

// Cancels its token once `fd` delivers a byte, ends, or fails: the parent is gone. The watch
// ends with the object, which joins its thread, so no token is cancelled after that.
class ParentWatch {
public:
    static std::expected<std::unique_ptr<ParentWatch>, tdlib::error::Error> start(int fd,
                                                                                 tdlib::async::CancellationToken token);
    ~ParentWatch();
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

private:
    explicit ParentWatch(int wake_fd) : wake_fd_(wake_fd) {}
    int wake_fd_;
    std::thread thread_;
};

}  // namespace td_desktop::daemon

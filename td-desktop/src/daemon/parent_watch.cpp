#include "daemon/parent_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace td_desktop::daemon {

std::expected<std::unique_ptr<ParentWatch>, tdlib::error::Error> ParentWatch::start(int fd,
                                                                                     tdlib::async::CancellationToken token) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return std::unexpected(tdlib::error::Error::msg(fmt::format("failed to create the parent watch's wake-up descriptor: {}",
                                                                    std::strerror(errno))));
    }
    std::unique_ptr<ParentWatch> watch(new ParentWatch(wake));
    // Every signal is blocked in the watch thread (it inherits the mask set here), so no signal
    // meant for the runtime is taken by it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::expected<std::unique_ptr<ParentWatch>, tdlib::error::Error> out;
    try {
        watch->thread_ = std::thread([fd, wake, token] {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            for (;;) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;  // cannot watch any longer: taken as the parent's end
                }
                if (fds[1].revents != 0) return;  // the watch ends
                if (fds[0].revents != 0) break;   // a byte, the end of the input, or an error
            }
            token.cancel();
        });
        out = std::move(watch);
    } catch (const std::system_error& e) {
        out = std::unexpected(tdlib::error::Error::msg(fmt::format("failed to spawn thread: {}", e.what())));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return out;
}

ParentWatch::~ParentWatch() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    ::close(wake_fd_);
}

}  // namespace td_desktop::daemon

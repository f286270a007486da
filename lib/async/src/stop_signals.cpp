/*
 * Turns SIGINT and SIGTERM into a value a coroutine can await. hold_stop_signals blocks both in
 * the calling thread, and threads started later inherit that mask, so a request stays pending
 * until it is read. A StopSignals built where both are blocked reads them from a signalfd;
 * otherwise it installs handlers. The route is fixed at construction, so the hold has to come
 * first.
 */
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tdlib/async/signal.hpp"

namespace asio = boost::asio;

namespace tdlib::async {

namespace {

sigset_t stop_set() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    return s;
}

// A forked child inherits the signal mask, and exec keeps it; without this the child would leave
// both stop signals pending.
void release_in_child() {
    const sigset_t s = stop_set();
    ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

// With a null set, pthread_sigmask changes nothing and only reports the mask. One blocked signal
// out of two counts as not held.
bool held_here() {
    sigset_t now;
    sigemptyset(&now);
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0) return false;
    return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1;
}

}  // namespace

void hold_stop_signals() {
    static std::once_flag forks;
    std::call_once(forks, [] { ::pthread_atfork(nullptr, nullptr, release_in_child); });
    const sigset_t s = stop_set();
    ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

struct StopSignals::Impl {
    // A signalfd while the requests are held, else handlers of our own.
    std::optional<asio::posix::stream_descriptor> held;
    std::optional<asio::signal_set> handled;
};

StopSignals::StopSignals(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>()) {
    if (!held_here()) {
        impl_->handled.emplace(ex, SIGINT, SIGTERM);
        return;
    }
    const sigset_t s = stop_set();
    const int fd = ::signalfd(-1, &s, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    impl_->held.emplace(ex, fd);
}

StopSignals::~StopSignals() = default;

asio::awaitable<int> StopSignals::wait() {
    if (impl_->handled) co_return co_await impl_->handled->async_wait(asio::use_awaitable);
    // Reads before waiting, so a signal already pending is returned at once. EAGAIN and EINTR lead
    // to a wait for readability and another read.
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(impl_->held->native_handle(), &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) co_return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::system_error(errno, std::generic_category(), "signalfd read");
        co_await impl_->held->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
}

asio::awaitable<int> shutdown_signal() {
    StopSignals signals(co_await asio::this_coro::executor);
    auto waiting = signals.wait();
    co_return co_await std::move(waiting);
}

}  // namespace tdlib::async

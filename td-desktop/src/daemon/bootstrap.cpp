#include "td_desktop/daemon/bootstrap.hpp"

#include <csignal>
#include <pthread.h>

namespace td_desktop::daemon {

// Minimal start: wait for an interrupt or termination signal, then stop.
std::expected<void, tdlib::error::Error> run_daemon(DaemonRunMode /*mode*/) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return {};
}

}  // namespace td_desktop::daemon

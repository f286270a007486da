#include "td_daemon/entry.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "tdlib/async/signal.hpp"

namespace td_daemon {

using td_desktop::daemon::DaemonRunMode;

std::string DaemonRunModeParseError::debug() const {
    return fmt::format("DaemonRunModeParseError {{ message: \"{}\" }}", message);
}

std::expected<DaemonRunMode, DaemonRunModeParseError> scan_flags(const std::vector<std::string_view>& args) {
    bool gui = false;
    bool hybrid = false;
    for (auto a : args) {
        if (a == "--gui-managed") gui = true;
        if (a == "--hybrid") hybrid = true;
    }
    if (gui && hybrid) return std::unexpected(DaemonRunModeParseError{kConflictMessage});
    if (gui) return DaemonRunMode::GuiManaged;
    if (hybrid) return DaemonRunMode::Hybrid;
    return DaemonRunMode::Standalone;
}

void prepare_process() {
    // A closed descriptor 0-2 would otherwise be handed to the next file or socket we open, and
    // a stray write to "standard error" would land in it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so that every thread holds them: a stop request that comes while
    // the daemon starts, or once the run loop has stopped taking them, waits instead of ending the
    // process half-way through its start or its stop.
    tdlib::async::hold_stop_signals();
    // The common soft limit of 1024 descriptors is far below what the system allows a process; the
    // local API's connection cap is taken from the raised limit and leaves the rest to the
    // database, the spool and the peer node.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Clipboard payloads come and go in buffers of many megabytes. glibc raises its mapping
    // threshold after freeing such a buffer, and the next ones then come from the heap, which is
    // rarely given back: a fixed threshold keeps every large buffer mapped, returned when freed.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
}

static void print_report(const tdlib::error::Error& e) {
    const std::string report = tdlib::error::format_report(e);
    // One write; a failing standard error is not our concern any more.
    std::size_t off = 0;
    while (off < report.size()) {
        ssize_t n = ::write(2, report.data() + off, report.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

int run_entry(int argc, char** argv, RunDaemonFn run) {
    std::expected<DaemonRunMode, DaemonRunModeParseError> mode = [&] {
        std::vector<std::string_view> args;
        args.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
        return scan_flags(args);
    }();
    if (!mode) {
        print_report(tdlib::error::Error::from(mode.error()));
        return 1;
    }
    auto result = run(*mode);
    if (!result) {
        print_report(result.error());
        return 1;
    }
    return 0;
}

}  // namespace td_daemon

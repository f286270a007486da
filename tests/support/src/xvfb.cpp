#include "td_test/xvfb.hpp"

#include "td_test/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace td_test {

bool Xvfb::available() { return have_tool("Xvfb"); }

Xvfb::Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(fds[0]);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    while (true) {
        if (::poll(&p, 1, 15000) <= 0) break;
        char c;
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        num.push_back(c);
    }
    ::close(fds[0]);
    if (num.empty()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display");
    }
    display_ = ":" + num;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            ::usleep(10000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Xvfb::export_display() const { ::setenv("DISPLAY", display_.c_str(), 1); }

void xclip_copy(const std::string& display, const std::string& data, const std::string& target) {
    ChildOptions o;
    o.argv = {"/usr/bin/xclip", "-selection", "clipboard", "-i"};
    if (!target.empty()) { o.argv.push_back("-t"); o.argv.push_back(target); }
    o.env["DISPLAY"] = display;
    o.in = StdStream::Pipe;
    o.stdin_data = data;
    o.out = StdStream::DevNull;
    o.err = StdStream::DevNull;
    // xclip forks into the background after taking the selection; the parent exits.
    auto r = run_child(o, std::chrono::seconds(20));
    if (r.exit_code != 0) throw std::runtime_error("xclip copy failed");
}

std::string xclip_paste(const std::string& display, const std::string& target, int* exit_code) {
    ChildOptions o;
    o.argv = {"/usr/bin/xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) { o.argv.push_back("-t"); o.argv.push_back(target); }
    o.env["DISPLAY"] = display;
    auto r = run_child(o, std::chrono::seconds(20));
    if (exit_code != nullptr) *exit_code = r.exit_code;
    return r.out;
}

}  // namespace td_test

/*
 * Starts a program with fork and execve, gathers its output on a background thread and reports how
 * it ended. The constructor prepares pipes, environment and working directory, forks, then starts
 * the reader thread, which appends to shared buffers under a mutex and wakes callers waiting for
 * text. running, wait and the destructor can each reap the child; they mark it reaped so that no
 * later signal goes to a recycled pid, and pass its status to a crash check. That check turns a
 * death by a signal the test did not send into a test failure, with stacks read from the core by
 * running gdb through this same class.
 */
#include "td_test/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace td_test {

// `mu` guards `out`, `err` and `readers_done`, which the reader thread writes. The output
// descriptors are set before that thread starts and belong to it afterwards: it closes them at end
// of file.
struct Child::Impl {
    int stdin_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    std::string err;
    // Set once the reader has left its loop, so wait() can limit how long it waits before joining.
    bool readers_done = false;
    std::thread reader;
    bool reaped = false;
    // The raw waitpid status, to be read with the W* macros; it means something only once `reaped`
    // is true.
    int status = 0;
    // See ChildOptions::crash_fails_test.
    bool crash_fails_test = false;
    std::string program;
    std::filesystem::path core_dir;
    bool own_core_dir = false;
    // Taken just before the fork; find_core ignores files last written earlier, such as cores of
    // previous runs.
    std::filesystem::file_time_type started;
    std::vector<int> sent;  // signals the test sent, and the harness's own SIGKILL
};

namespace {

// Merges this process's environment with `o.env`, whose entries win. An entry without a value
// removes the variable: {"HOME", nullopt} leaves the child with no HOME at all, while an empty
// string leaves it set but empty.
std::vector<std::string> build_env(const ChildOptions& o) {
    std::map<std::string, std::string> env;
    if (!o.clear_env) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            // Splits at the first '=' so a value may contain more of them: "A=b=c" gives A the
            // value "b=c".
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : o.env) {
        if (v) env[k] = *v; else env.erase(k);
    }
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Gives, for example, "SIGSEGV (Segmentation fault)"; a signal without an abbreviation shows its
// number instead.
std::string signal_name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    const char* text = ::strsignal(sig);
    return (abbrev ? "SIG" + std::string(abbrev) : std::to_string(sig)) + " (" + (text ? text : "?") + ")";
}

// The core the kernel wrote for a process whose working directory was `cwd`, by the host's
// core_pattern: a name relative to that directory, or an absolute path. Piped patterns hand the
// core to another program and leave nothing here.
std::optional<std::filesystem::path> find_core(const std::filesystem::path& cwd, std::filesystem::file_time_type since,
                                               std::string& why_none) {
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    if (pattern.empty() || pattern.front() == '|') {
        why_none = "core_pattern is '" + pattern + "'";
        return std::nullopt;
    }
    // With the pattern "core.%p" and the directory /tmp/x, `where` is /tmp/x/core.%p and the
    // prefix to match is "core.".
    const std::filesystem::path where = pattern.front() == '/' ? std::filesystem::path(pattern) : cwd / pattern;
    const auto name = where.filename().string();
    // Only the text before the first '%' is fixed, as the rest is filled in by the kernel. Without
    // a '%' the whole name is the prefix; with a leading '%' the prefix is empty and the write
    // time alone selects the file.
    const auto prefix = name.substr(0, name.find('%'));
    std::optional<std::filesystem::path> newest;
    std::filesystem::file_time_type newest_at{};
    std::error_code ec;
    // A directory that cannot be opened sets `ec` and gives an empty loop, which ends as "none in
    // ...".
    for (const auto& f : std::filesystem::directory_iterator(where.parent_path(), ec)) {
        if (!f.is_regular_file(ec) || !f.path().filename().string().starts_with(prefix)) continue;
        const auto at = f.last_write_time(ec);
        if (!ec && at >= since && (!newest || at > newest_at)) {
            newest = f.path();
            newest_at = at;
        }
    }
    if (!newest) why_none = "none in " + where.parent_path().string() + " (core_pattern '" + pattern + "')";
    return newest;
}

// Every thread's stack in `core`, the thread that took the signal first, as gdb reads it.
std::string stacks_in(const std::filesystem::path& core) {
    // Runs gdb twice: first on the core alone to learn the program's path, then with that program
    // so the frames get their symbols. The path cannot come from argv, since a launcher may have
    // started the program that crashed.
    const auto gdb = find_tool("gdb");
    if (!gdb) return "gdb not found: the core is " + core.string();
    // The program is the first file the core maps.
    ChildOptions o;
    o.argv = {*gdb, "-batch", "-nx", "-c", core.string(), "-ex", "info proc mappings"};
    const auto mappings = run_child(o, std::chrono::minutes(3)).out;
    std::string program;
    for (std::size_t at = 0; at < mappings.size() && program.empty();) {
        // find gives npos on a last line without a newline; the min turns that into the end of the
        // text, and `at` then passes the size and ends the loop.
        const auto end = std::min(mappings.find('\n', at), mappings.size());
        const auto line = mappings.substr(at, end - at);
        if (line.starts_with("      0x") && line.find(" /") != std::string::npos) program = line.substr(line.find(" /") + 1);
        at = end + 1;
    }
    // The plain bt comes first because gdb selects the thread that took the signal when it opens a
    // core.
    o.argv = {*gdb, "-batch", "-nx", "-iex", "set print frame-arguments presence", "-ex", "bt", "-ex", "thread apply all bt"};
    if (!program.empty()) o.argv.push_back(program);
    o.argv.push_back(core.string());
    auto r = run_child(o, std::chrono::minutes(3));
    std::string shown;
    std::istringstream lines(r.out + r.err);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("warning: Section `.reg-xstate") && !line.starts_with("[New LWP")) shown += line + '\n';
    // Bounds what one crash can add to the test log.
    constexpr std::size_t kMost = 60000;
    if (shown.size() > kMost) shown = shown.substr(0, kMost) + "...\n";
    return "core " + core.string() + ":\n" + shown;
}

}  // namespace

// Must run after `status` is stored, once per reaped child. A child that dies of a signal listed
// in `sent` is not a crash: SIGTERM sent and died of SIGTERM passes, but SIGTERM sent and died of
// SIGSEGV still fails the test.
void Child::note_end() {
    auto& impl = *impl_;
    if (!impl.crash_fails_test || !WIFSIGNALED(impl.status)) return;
    const int sig = WTERMSIG(impl.status);
    if (std::find(impl.sent.begin(), impl.sent.end(), sig) != impl.sent.end()) return;
    std::string why_none;
    const auto core = find_core(impl.core_dir, impl.started, why_none);
    ADD_FAILURE() << impl.program << " (pid " << pid_ << ") ended by signal " << signal_name(sig) << "\n"
                  << (core ? stacks_in(*core) : "no core dump: " + why_none);
}

Child::Child(const ChildOptions& o) : impl_(new Impl) {
    if (o.argv.empty()) throw std::invalid_argument("argv is empty");
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other programs this process starts, where a stray
    // write end would hold back end of file. dup2 clears the flag on the copies, so the child's
    // standard streams survive execve.
    if (o.in == StdStream::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    if ((o.out == StdStream::Capture || o.out == StdStream::ClosedPipe) && ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category());
    if ((o.err == StdStream::Capture || o.err == StdStream::ClosedPipe) && ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category());
    // A pipe whose read end is closed before the child writes.
    if (o.out == StdStream::ClosedPipe) { ::close(out_pipe[0]); out_pipe[0] = -1; }
    // The child's first write then raises SIGPIPE, or fails with EPIPE if the child ignores that
    // signal.
    if (o.err == StdStream::ClosedPipe) { ::close(err_pipe[0]); err_pipe[0] = -1; }

    auto env_strings = build_env(o);
    // Points into `env_strings`, which must stay unchanged until execve. The arrays are built
    // before the fork because another thread may hold the allocator's lock at that moment, and the
    // child would inherit it locked.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    impl_->crash_fails_test = o.crash_fails_test;
    std::string cwd = o.cwd;
    if (o.crash_fails_test) {
        for (const auto& a : o.argv) impl_->program += (impl_->program.empty() ? "" : " ") + a;
        // Without a directory of its own, the child would drop a relative-named core in the test's
        // working directory. The destructor removes only a directory made here, never one the
        // caller gave.
        if (cwd.empty()) {
            auto dir = (std::filesystem::temp_directory_path() / "td-child-XXXXXX").string();
            if (::mkdtemp(dir.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
            cwd = dir;
            impl_->own_core_dir = true;
        }
        impl_->core_dir = cwd;
        // The second of slack allows for file timestamps slightly behind the clock.
        impl_->started = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
    }
    std::vector<std::string> args = o.argv;
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // The child leads its own process group, so that a kill of -pid also reaches the processes it
    // started.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        auto setup = [](StdStream mode, int target, int pipe_end) {
            switch (mode) {
                case StdStream::Inherit: break;
                case StdStream::Closed: ::close(target); break;
                case StdStream::DevNull: {
                    int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
                    ::dup2(fd, target);
                    // If the standard stream was closed already, open may return that very number;
                    // closing it would undo the redirection.
                    if (fd != target) ::close(fd);
                    break;
                }
                default: ::dup2(pipe_end, target); break;
            }
        };
        // Reset signal dispositions the test runner may have changed.
        ::signal(SIGPIPE, SIG_DFL);
        // execve keeps the signal mask, so a signal blocked in the test would stay blocked in the
        // child too.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        setup(o.in, 0, in_pipe[0]);
        setup(o.out, 1, out_pipe[1]);
        setup(o.err, 2, err_pipe[1]);
        // Only the standard streams go on: a descriptor the test opened without close-on-exec (a
        // socket it means to close soon) would otherwise stay open as long as the child runs, and
        // some children (xclip owning the clipboard, a daemon) outlive what the test did with it.
        (void)::close_range(3, ~0U, 0);
        if (o.crash_fails_test) {
            rlimit core{};
            (void)::getrlimit(RLIMIT_CORE, &core);
            // Raising the soft limit up to the hard one needs no privilege; a hard limit of 0
            // still means no core.
            core.rlim_cur = core.rlim_max;
            (void)::setrlimit(RLIMIT_CORE, &core);
        }
        // Exit code 126 means the directory could not be entered, 127 that execve failed. _exit
        // skips the exit handlers and stdio buffers copied from the test process.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent must drop the child's ends: while it held a write end itself, the reader would
    // never see end of file.
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    impl_->stdin_fd = in_pipe[1];
    impl_->out_fd = out_pipe[0];
    impl_->err_fd = err_pipe[0];
    // Ignored for the whole process, so writing to a child that has already gone gives an error
    // instead of ending the test run.
    if (impl_->stdin_fd >= 0) {
        ::signal(SIGPIPE, SIG_IGN);
        if (!o.stdin_data.empty()) {
            ssize_t n = ::write(impl_->stdin_fd, o.stdin_data.data(), o.stdin_data.size());
            (void)n;
        }
        if (o.close_stdin_after_data) close_stdin();
    }
    impl_->reader = std::thread([impl = impl_] {
        std::vector<pollfd> fds;
        if (impl->out_fd >= 0) fds.push_back({impl->out_fd, POLLIN, 0});
        if (impl->err_fd >= 0) fds.push_back({impl->err_fd, POLLIN, 0});
        char buf[65536];
        while (!fds.empty()) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (std::size_t i = 0; i < fds.size();) {
                // poll reports a hang-up or error even though only POLLIN was asked for, so a
                // closed pipe reaches the read below and returns 0.
                if (fds[i].revents == 0) { ++i; continue; }
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard lk(impl->mu);
                    (fds[i].fd == impl->out_fd ? impl->out : impl->err).append(buf, static_cast<std::size_t>(n));
                    impl->cv.notify_all();
                    ++i;
                } else if (n < 0 && errno == EINTR) {
                    ++i;
                } else {
                    ::close(fds[i].fd);
                    // `i` stays put, because the next descriptor has moved into this slot.
                    fds.erase(fds.begin() + static_cast<long>(i));
                }
            }
        }
        std::lock_guard lk(impl->mu);
        impl->readers_done = true;
        impl->cv.notify_all();
    });
}

Child::~Child() {
    if (!impl_->reaped && pid_ > 0) {
        // Recorded before note_end looks, so this kill is not reported as a crash. The group is
        // killed first, then the pid itself, in case the child has not yet made its group.
        impl_->sent.push_back(SIGKILL);
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &impl_->status, 0);
        impl_->reaped = true;
        note_end();
    }
    close_stdin();
    // The reader ends only when no process holds the write ends any more, hence the kill before
    // the join.
    if (impl_->reader.joinable()) impl_->reader.join();
    // The stacks are in the test's failure; a core left here would pile up run after run.
    if (impl_->own_core_dir) {
        std::error_code ec;
        std::filesystem::remove_all(impl_->core_dir, ec);
    }
    delete impl_;
}

// Reaches the child alone, not its group.
void Child::signal(int sig) const {
    // A reaped child's pid is free for any new process or thread: the signal would end a stranger.
    if (impl_->reaped) return;
    impl_->sent.push_back(sig);
    ::kill(pid_, sig);
}

void Child::close_stdin() {
    if (impl_->stdin_fd >= 0) {
        ::close(impl_->stdin_fd);
        impl_->stdin_fd = -1;
    }
}

// Does not block, but reaps a child that has ended, stores its status and runs the crash check;
// later calls return false at once.
bool Child::running() {
    if (impl_->reaped) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        impl_->reaped = true;
        impl_->status = st;
        note_end();
        return false;
    }
    return true;
}

// Waits for the exit first, then up to 5 s more for the output to end, so it may take longer than
// `timeout`. On timeout the result has `timed_out` set and carries the output read so far.
ChildResult Child::wait(std::chrono::milliseconds timeout) {
    ChildResult res;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // Checked only after running() has said the child is alive, so a child that has already
        // ended is not timed out even with a timeout of 0.
        if (std::chrono::steady_clock::now() >= deadline) {
            res.timed_out = true;
            impl_->sent.push_back(SIGKILL);
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            impl_->reaped = true;
            impl_->status = st;
            note_end();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (impl_->reader.joinable()) {
        // Grandchildren may hold the pipes open; give them a moment, then stop waiting.
        std::unique_lock lk(impl_->mu);
        impl_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return impl_->readers_done; });
        if (impl_->readers_done) {
            lk.unlock();
            impl_->reader.join();
        } else {
            lk.unlock();
            impl_->reader.detach();
        }
    }
    std::lock_guard lk(impl_->mu);
    res.out = impl_->out;
    res.err = impl_->err;
    if (WIFEXITED(impl_->status)) res.exit_code = WEXITSTATUS(impl_->status);
    if (WIFSIGNALED(impl_->status)) res.signal = WTERMSIG(impl_->status);
    return res;
}

std::string Child::out_so_far() { std::lock_guard lk(impl_->mu); return impl_->out; }
std::string Child::err_so_far() { std::lock_guard lk(impl_->mu); return impl_->err; }

// Searches all the text so far, so a needle that arrived before the call counts. A child that
// exits without printing it does not cut the wait short.
bool Child::wait_for_err(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->err.find(needle) != std::string::npos; });
}

// Returns as soon as the needle itself is there; the rest of its line may still be on the way.
bool Child::wait_for_out(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->out.find(needle) != std::string::npos; });
}

ChildResult run_child(const ChildOptions& opts, std::chrono::milliseconds timeout) {
    Child c(opts);
    return c.wait(timeout);
}

// Returns the first executable match in PATH order. For "/usr/bin:/bin" the pieces start at 0 and
// 9, then `start` becomes 14, past the length of 13, and the search ends.
std::optional<std::string> find_tool(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        auto end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string cand = p.substr(start, end - start) + "/" + tool;
        if (::access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return std::nullopt;
}

bool have_tool(const std::string& tool) { return find_tool(tool).has_value(); }

std::string protoc_decode_raw(const std::string& body) {
    ChildOptions o;
    // The shell looks protoc up in PATH, which execve does not do, and exec makes the exit code
    // protoc's own.
    o.argv = {"/bin/sh", "-c", "exec protoc --decode_raw"};
    o.in = StdStream::Pipe;
    o.stdin_data = body;
    auto r = run_child(o);
    // Marks the test failed but does not stop it; whatever was printed is still returned.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

}  // namespace td_test

/*
 * Runs a private X server, copies and pastes on its clipboard through xclip, and reports changes
 * of the clipboard's owner. A ClipboardOwnerWatch opens its own X connection and starts a thread
 * that queues the time of each change; next() takes these out in order. xclip_copy uses such a
 * watch to return only after the server has seen a new owner. The queue is shared between the two
 * threads under one mutex, and an eventfd tells the watching thread to stop.
 */
#include "td_test/xvfb.hpp"

#include "td_test/child_process.hpp"

#include "clipboard_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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
        // Xvfb picks a free display itself and writes its number to this descriptor. pipe() sets
        // no close-on-exec flag, so the write end survives the exec under the same number.
        std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    while (true) {
        // Its start compiles a keymap: a minute on a loaded machine.
        if (::poll(&p, 1, 60000) <= 0) break;
        char c;
        // Reads up to the newline: '9', '9', '\n' gives the display ":99". If Xvfb cannot start,
        // its exit closes the last write end and the read returns 0; that is why the parent closed
        // its own copy above.
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        num.push_back(c);
    }
    ::close(fds[0]);
    // Kills and reaps the child here, since the destructor does not run after a constructor
    // throws.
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
        // Allows about 2 s (200 waits of 10 ms) for a normal exit before SIGKILL. Both ways reap
        // the child, so no zombie stays.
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
    // xclip asks for the selection and forks into the background, and the parent exits before
    // the request need have reached the server: the child sends it when it first runs. On a
    // loaded machine a paste right after the copy then finds the previous owner, or none. The
    // copy is made once the server tells of a new owner.
    ClipboardOwnerWatch taken(display);
    // The watch is in force before xclip starts, because its constructor waits for the server to
    // accept it. A change during this call is queued, not lost.
    auto r = run_child(o, std::chrono::seconds(20));
    if (r.exit_code != 0) throw std::runtime_error("xclip copy failed");
    // Any new owner counts; the watch does not tell which client took the clipboard.
    if (!taken.next(std::chrono::seconds(20))) throw std::runtime_error("xclip did not take the clipboard");
}

std::string xclip_paste(const std::string& display, const std::string& target, int* exit_code) {
    ChildOptions o;
    o.argv = {"/usr/bin/xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) { o.argv.push_back("-t"); o.argv.push_back(target); }
    o.env["DISPLAY"] = display;
    // A large paste is read in many INCR chunks, each a round trip through the X server and the
    // owner: on a loaded machine tens of megabytes take well over 20 s.
    auto r = run_child(o, std::chrono::seconds(120));
    // A failed paste does not throw: only a caller that passes exit_code can tell it from an empty
    // clipboard.
    if (exit_code != nullptr) *exit_code = r.exit_code;
    return r.out;
}

struct ClipboardOwnerWatch::Impl {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Clock::time_point> changes;
    // Last: its thread stops before what it uses goes.
    std::optional<detail::ClientThread> io;

    void run() {
        xcb_connection_t* conn = io->client().conn;
        const int xfd = xcb_get_file_descriptor(conn);
        while (true) {
            pollfd fds[2] = {{io->stop_fd(), POLLIN, 0}, {xfd, POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[0].revents != 0) return;
            // Empties the queue before the next poll: xcb may read several events from the socket
            // at once, and poll does not see those already read.
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
                // The top bit marks events sent by another client and is masked off: 0xd7 and 0x57
                // both compare as 0x57.
                const bool change = (ev->response_type & 0x7f) == io->client().notify_type;
                std::free(ev);
                if (change) {
                    std::lock_guard lk(mu);
                    // The time is when this thread handles the event, not the server's timestamp.
                    changes.push_back(Clock::now());
                    cv.notify_all();
                }
            }
            // A broken connection stays readable, so without this the loop would spin. After it,
            // next() returns what is queued and then only times out.
            if (xcb_connection_has_error(conn)) return;
        }
    }
};

namespace detail {

namespace {

// Fills out as it goes, so that when it throws, the caller finds the connection in out.conn and
// can close it.
void connect_clipboard_client(const std::string& display, ClipboardClient& out) {
    int screen_no = 0;
    out.conn = xcb_connect(display.c_str(), &screen_no);
    if (xcb_connection_has_error(out.conn)) throw std::runtime_error("cannot connect to " + display);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(out.conn));
    for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(out.conn, &xcb_xfixes_id);
    if (it.rem == 0 || ext == nullptr || !ext->present) throw std::runtime_error("no screen or no XFixes on " + display);
    // XFixes wants the version exchange before its other requests. The reply itself is not used,
    // only freed.
    std::free(xcb_xfixes_query_version_reply(out.conn, xcb_xfixes_query_version(out.conn, 5, 0), nullptr));
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(out.conn, xcb_intern_atom(out.conn, 0, 9, "CLIPBOARD"), nullptr);
    if (atom == nullptr) throw std::runtime_error("cannot intern CLIPBOARD");
    out.clipboard = atom->atom;
    std::free(atom);
    out.window = xcb_generate_id(out.conn);
    // A 1x1 input-only window that is never mapped; it serves only as the receiver of the events.
    xcb_create_window(out.conn, XCB_COPY_FROM_PARENT, out.window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      it.data->root_visual, 0, nullptr);
    auto cookie = xcb_xfixes_select_selection_input_checked(out.conn, out.window, out.clipboard,
                                                            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // Waits for the server's answer, so on return the selection of events is already in force.
    if (xcb_generic_error_t* err = xcb_request_check(out.conn, cookie)) {
        std::free(err);
        throw std::runtime_error("cannot watch the clipboard of " + display);
    }
    // The server assigns extension event numbers at run time, so the type is counted from the
    // extension's first event.
    out.notify_type = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
}

}  // namespace

ClientThread::ClientThread(const std::string& display) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) throw std::runtime_error("eventfd");
    try {
        connect_clipboard_client(display, client_);
    } catch (...) {
        if (client_.conn != nullptr) xcb_disconnect(client_.conn);
        ::close(stop_fd_);
        throw;
    }
}

// The write wakes the thread's poll, and the join comes before the disconnect because the thread
// still uses the connection. If start() was not called there is nothing to join.
ClientThread::~ClientThread() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    xcb_disconnect(client_.conn);
    ::close(stop_fd_);
}

void ClientThread::start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }

}  // namespace detail

ClipboardOwnerWatch::ClipboardOwnerWatch(const std::string& display) : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    // io must be set before the thread starts, since run() reaches the connection through it. The
    // captured reference stays valid because Impl is on the heap.
    m.io.emplace(display);
    m.io->start([&m] { m.run(); });
}

ClipboardOwnerWatch::~ClipboardOwnerWatch() = default;

// Takes the oldest change not yet taken, so one that came before the call returns at once, and two
// copies need two calls.
std::optional<ClipboardOwnerWatch::Clock::time_point> ClipboardOwnerWatch::next(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    if (!impl_->cv.wait_for(lk, limit, [&] { return !impl_->changes.empty(); })) return std::nullopt;
    const auto t = impl_->changes.front();
    impl_->changes.pop_front();
    return t;
}

// Drops only what is queued now; an event still on its way from the server is queued afterwards.
void ClipboardOwnerWatch::clear() {
    std::lock_guard lk(impl_->mu);
    impl_->changes.clear();
}

}  // namespace td_test

/*
 * Drives real daemon processes as test devices, each with its own profile, X display and log, and
 * pairs two of them through their local HTTP and WebSocket APIs. Starting a device builds its
 * environment, spawns the child, waits for its startup line, then connects an ApiClient and an
 * EventStream, whose reader thread fills a mutex-guarded event list that waiting tests search.
 * Stopping takes these down again: stream first, then process, then client. A daemon inside a
 * network namespace reaches the rendezvous service through a relay between the two loopbacks.
 * Pairing depends on order: both daemons started, a space made on the first, the joiner ready,
 * then an invitation issued and redeemed.
 */
#include "two_daemons.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "td_test/net.hpp"

namespace td_e2e {

namespace {

// Line ends are stripped first, so output ending in a newline gives its last text rather than an
// empty string: "a\nb\n" gives "b". Text without any newline comes back whole, and empty input
// stays empty.
std::string last_line(std::string_view out) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
    const auto at = out.rfind('\n');
    return std::string(at == std::string_view::npos ? out : out.substr(at + 1));
}

}  // namespace

// setns moves only the calling thread, so the work runs on a throwaway thread and the caller never
// leaves its own namespace. The join makes the call synchronous, which is why `f` may capture the
// caller's locals by reference.
void in_netns(const std::string& netns, const std::function<void()>& f) {
    if (netns.empty()) {
        f();
        return;
    }
    // An exception leaving a thread's function would terminate the process, so it is carried over
    // here and thrown again on the calling thread after the join.
    std::exception_ptr failed;
    std::thread([&] {
        try {
            const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open network namespace " + netns);
            // The namespace stays entered after the descriptor is closed; the descriptor only
            // names it for this call.
            const int entered = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            if (entered != 0) throw std::runtime_error("cannot enter network namespace " + netns);
            f();
        } catch (...) {
            failed = std::current_exception();
        }
    }).join();
    if (failed) std::rethrow_exception(failed);
}

// Listens on 127.0.0.1:`port` inside a network namespace and carries every connection to the same
// port on this process's own loopback, so that a daemon in the namespace reaches a service of the
// test (the rendezvous stand-in) at the address the service's certificate names.
class LoopbackBridge {
public:
    // The pipe and the listener exist before the acceptor thread that polls them. The socket
    // listens already when the constructor returns, so a daemon started afterwards can connect at
    // once, even if the acceptor has not reached its first poll.
    LoopbackBridge(const std::string& netns, std::uint16_t port) : port_(port) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        in_netns(netns, [&] { listener_ = listen_on(port); });
        // This thread stays in the process's own namespace: the connections it makes end here.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Nobody reads the byte written here, so the pipe stays readable and this single write wakes
    // the acceptor and all relays, whichever of them polls first.
    ~LoopbackBridge() {
        (void)!::write(stop_[1], "x", 1);
        // The acceptor is joined before relays_ is walked because it is the one thread that
        // appends to it. The descriptors are closed last, when no thread can still be polling
        // them.
        acceptor_.join();
        for (auto& t : relays_) t.join();
        for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
    }
    LoopbackBridge(const LoopbackBridge&) = delete;
    LoopbackBridge& operator=(const LoopbackBridge&) = delete;

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return at;
    }
    static int listen_on(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets a new bridge bind the port while connections of an earlier one linger
        // in TIME_WAIT.
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto at = loopback(port);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error("bridge cannot listen on port " + std::to_string(port));
        return fd;
    }
    void accept_loop() {
        for (;;) {
            // Built anew each round with revents at 0: a poll interrupted by a signal (EINTR) then
            // shows no activity and leads to another round.
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            // Checked before the listener, so a pending connection cannot delay the stop.
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            const int inside = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A client that gave up before it was accepted costs only this round; the bridge goes
            // on listening.
            if (inside < 0) continue;
            const int outside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto at = loopback(port_);
            // When nothing answers on the outer port, the inner connection is closed too, so the
            // daemon sees a dropped connection instead of one that hangs.
            if (outside < 0 || ::connect(outside, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                ::close(inside);
                if (outside >= 0) ::close(outside);
                continue;
            }
            // The relay thread owns both descriptors from here on and closes them when it ends.
            relays_.emplace_back([this, inside, outside] { relay(inside, outside); });
        }
    }
    // Copies both ways until both sides finished sending (or the bridge stops).
    void relay(int x, int y) {
        char buf[16384];
        // Index 0 carries x to y and index 1 carries y to x. An entry of -1 marks a direction that
        // has finished; poll ignores negative descriptors, so the other direction keeps running
        // alone.
        int from[2] = {x, y};
        const int to[2] = {y, x};
        while (from[0] >= 0 || from[1] >= 0) {
            pollfd fds[3] = {{from[0], POLLIN, 0}, {from[1], POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
            if (fds[2].revents != 0) break;
            bool broken = false;
            for (int i = 0; i < 2 && !broken; ++i) {
                if (from[i] < 0 || fds[i].revents == 0) continue;
                const auto n = ::read(from[i], buf, sizeof buf);
                // End of input, or a read error, is passed on as a half-close. If x has sent its
                // whole request and shuts down its sending side, y sees the end of input but can
                // still send its reply back to x; the loop ends once both directions are at -1.
                if (n <= 0) {
                    ::shutdown(to[i], SHUT_WR);
                    from[i] = -1;
                    continue;
                }
                // A write may take only part of the buffer: of 16384 bytes read, a first write of
                // 10000 leaves 6384 to send from offset 10000.
                for (ssize_t done = 0; done < n && !broken;) {
                    const auto w = ::write(to[i], buf + done, static_cast<std::size_t>(n - done));
                    broken = w <= 0;
                    done += w;
                }
            }
            if (broken) break;
        }
        ::close(x);
        ::close(y);
    }

    // The same number serves on both sides, which works because each network namespace has its own
    // set of ports.
    std::uint16_t port_;
    int listener_ = -1;
    // [0] is polled by the acceptor and all relays, [1] is written once, by the destructor.
    int stop_[2] = {-1, -1};
    std::thread acceptor_;
    // Finished relays stay in here until the destructor joins them.
    std::vector<std::thread> relays_;
};

// open_session() sets calls_ back to 0, and the request that caused the renewal is not counted.
// The next 80 raise the count to 80 and keep the session; the one after makes it 81, which is over
// kCallsPerSession, and renews first.
td_test::http::Reply ApiClient::call(const std::string& method, const std::string& path, std::string body) {
    // Renewed as a client must (a loaded machine stretches a test past a session's lifetime).
    if (session_.empty() || ++calls_ > kCallsPerSession || std::chrono::steady_clock::now() >= renew_at_)
        session_ = open_session();
    // Each request on its own connection: a POST whose body is not read closes its connection.
    std::optional<td_test::http::Client> c;
    in_netns(netns_, [&] { c.emplace(port_); });
    // Without a body no Content-Type is sent.
    if (body.empty()) return c->send(method, path, {}, {{"Authorization", "Session " + session_}});
    return c->send(method, path, std::move(body),
                   {{"Authorization", "Session " + session_}, {"Content-Type", "application/json"}});
}

// A status other than 200 fails the test without ending it, and a body that is not JSON gives a
// discarded value instead of an exception, so a polling caller carries on.
nlohmann::json ApiClient::get_json(const std::string& path) {
    auto r = call("GET", path);
    EXPECT_EQ(r.result_int(), 200u) << path << ": " << r.body();
    return nlohmann::json::parse(r.body(), nullptr, false);
}

nlohmann::json ApiClient::get_data(const std::string& path) {
    auto j = get_json(path);
    // An answer without "data" gives null, the same as one that is not an object.
    return j.is_object() && j.contains("data") ? j["data"] : nlohmann::json();
}

// Returns an empty string on failure. call() stores that as its session, so its next request tries
// to open one again.
std::string ApiClient::open_session() {
    std::optional<td_test::http::Client> c;
    // All attempts run inside one namespace entry, so a slow start does not cost a new thread per
    // attempt. A failed connect throws and is retried after 25 ms.
    in_netns(netns_, [&] {
        for (int attempt = 0; attempt < 2400 && !c; ++attempt) {  // up to 60 s on a loaded machine
            try {
                c.emplace(port_);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(25ms);
            }
        }
    });
    EXPECT_TRUE(c.has_value()) << "local API not listening on " << port_;
    if (!c) return {};
    const auto token = td_test::read_file(token_file_);
    // The pid is only declared, not that of a real process: 42000 for the first session, 42001 for
    // the second, so no two sessions of this client share one.
    const std::string body = R"({"pid":)" + std::to_string(next_pid_++) + R"(,"clientType":"gui"})";
    auto r = c->send("POST", "/auth/connect", body,
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    calls_ = 0;
    if (r.result_int() != 200) return {};
    const auto answer = nlohmann::json::parse(r.body());
    // Counted from the answer's arrival on the steady clock, so changes to the system time do not
    // move the renewal. 60 seconds apply when the answer names no time.
    renew_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(answer.value("refreshAtSecs", 60));
    return answer["sessionToken"];
}

// Sends the subscription before the reader starts, so sending and reading do not overlap here, and
// returns only after the snapshot arrived or the wait ran out. The session goes into the URL with
// its space written as %20.
EventStream::EventStream(ApiClient& api) {
    const auto target = "/ws?auth=Session%20" + api.open_session();
    in_netns(api.netns(), [&] { ws_ = std::make_unique<td_test::ws::Client>(api.port(), target); });
    // "status" answers with a snapshot, sent once the whole request is in place: nothing
    // published after that is missed.
    ws_->send_text(R"({"action":"subscribe","topics":["clipboard","setup","encryption","status"]})");
    reader_ = std::thread([this] { read_loop(); });
    EXPECT_TRUE(wait_for("status.snapshot")) << "no answer to the subscription";
}

EventStream::~EventStream() {
    ::shutdown(ws_->native_handle(), SHUT_RDWR);
    // The shutdown above ends the reader's blocking read. The join must come before the members
    // go, since the reader uses ws_, the mutex and both lists.
    reader_.join();
}

// Gives a copy, so the caller can walk it while the reader goes on appending.
std::vector<Event> EventStream::all() {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<Event> EventStream::of_type(const std::string& type) {
    std::vector<Event> out;
    // The events can be moved out because all() returned a copy; the stored history stays intact.
    for (auto& e : all())
        if (e.value("type", "") == type) out.push_back(std::move(e));
    return out;
}

// Searches the whole history, including events that came before the call, so a second wait with
// the same arguments returns the same event. To wait for a later one, the matcher must tell them
// apart.
std::optional<Event> EventStream::wait_for(const std::string& type, Matcher matches, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const auto at = wait_locked(lock, type, matches, limit);
    // Copied while the lock is still held: an append by the reader may reallocate the list.
    return at ? std::optional<Event>(events_[*at]) : std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> EventStream::wait_for_arrival(const std::string& type, Matcher matches,
                                                                                  std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const auto at = wait_locked(lock, type, matches, limit);
    return at ? std::optional(arrived_[*at]) : std::nullopt;
}

// Gives an index that is valid in both events_ and arrived_. The caller must hold mu_, and
// `matches` runs under it, so a matcher that calls back into this stream would deadlock.
std::optional<std::size_t> EventStream::wait_locked(std::unique_lock<std::mutex>& lock, const std::string& type,
                                                    const Matcher& matches, std::chrono::milliseconds limit) {
    std::optional<std::size_t> found;
    cv_.wait_for(lock, limit, [&] {
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (events_[i].value("type", "") == type && matches(events_[i]["payload"])) {
                found = i;
                return true;
            }
        // A closed connection ends the wait early with nothing found, since no further event can
        // come. Stored events are searched first, so a match received before the close still
        // counts.
        return closed_;
    });
    return found;
}

void EventStream::read_loop() {
    while (auto text = ws_->read()) {
        // Taken before parsing and before the lock, so neither a long event nor a waiting test
        // shifts the measured arrival.
        const auto arrived = std::chrono::steady_clock::now();
        auto event = Event::parse(*text, nullptr, false);
        std::lock_guard lock(mu_);
        // Both lists grow under one lock, which keeps equal indexes on the same event.
        events_.push_back(std::move(event));
        arrived_.push_back(arrived);
        cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

DeviceUnderTest::DeviceUnderTest(std::string name) : name_(std::move(name)) {}
// Stops the daemon before printing, so the summary includes what it logged on its way out. The
// failure check covers the whole test, so each device prints its log even if only one misbehaved.
DeviceUnderTest::~DeviceUnderTest() {
    stop();
    if (::testing::Test::HasFailure()) print_log_summary();
}

// What a failed test leaves to read: the device's warnings and errors, then its last lines.
void DeviceUnderTest::print_log_summary() const {
    std::vector<std::string> lines;
    // With the error code, a log directory that was never made gives an empty summary instead of
    // an exception in the destructor.
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(data_root() / "logs", ec)) {
        std::ifstream in(f.path());
        for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    }
    constexpr std::size_t kWidth = 600, kWarnings = 40, kLast = 40;
    auto shown = [&](const std::string& l) { return l.size() > kWidth ? l.substr(0, kWidth) + "..." : l; };
    // Counts on past the 40 that are printed: 55 warnings print 40 lines and then "(15 more)".
    std::size_t warnings = 0;
    std::cerr << "---- " << name_ << ": warnings and errors of its daemon\n";
    for (const auto& l : lines)
        if ((l.find(R"("level":"WARN")") != std::string::npos || l.find(R"("level":"ERROR")") != std::string::npos) &&
            ++warnings <= kWarnings)
            std::cerr << shown(l) << '\n';
    if (warnings > kWarnings) std::cerr << "(" << warnings - kWarnings << " more)\n";
    std::cerr << "---- " << name_ << ": the last lines of its log\n";
    for (std::size_t i = lines.size() > kLast ? lines.size() - kLast : 0; i < lines.size(); ++i) std::cerr << shown(lines[i]) << '\n';
}

const std::string& DeviceUnderTest::display() { return x().display(); }
std::string DeviceUnderTest::profile() const { return td_test::private_profile(home_); }
std::filesystem::path DeviceUnderTest::data_root() const { return home_ / "data" / td_test::app_dir_name(home_); }

std::string DeviceUnderTest::device_id() const {
    auto id = td_test::read_file(data_root() / "vault" / "device_id.txt");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// More than a getter: the first call claims the peer port and is the only one to set TD_P2P_PORT
// here; later calls leave it out.
std::map<std::string, std::optional<std::string>> DeviceUnderTest::environment() {
    td_test::ChildOptions o;
    td_test::use_private_profile(o, home_, display());
    o.env["TD_P2P_BIND_ADDR"] = bind_addr;
    // The first start asks for a port of this device's own, above the ephemeral range; the daemon
    // keeps the port it bound and asks for it again at its next start, which then finds it free
    // (not taken by another test's outgoing connection) and keeps its address.
    if (peer_port_ == 0) {
        peer_port_ = td_test::claim_free_port();
        o.env["TD_P2P_PORT"] = std::to_string(peer_port_);
    }
    // Applied last, so a test's own settings win over all those above.
    for (const auto& [k, v] : extra_env) o.env[k] = v;
    return o.env;
}

// The startup line is awaited before the API port and token path are looked up and the stream
// connects. If an assertion fails midway, child_ is already set, so the destructor still stops the
// process.
void DeviceUnderTest::start() {
    ASSERT_FALSE(child_) << name_ << " is already running";
    td_test::ChildOptions o;
    if (!netns.empty()) o.argv = {"/usr/sbin/ip", "netns", "exec", netns};
    o.argv.push_back(program.empty() ? std::string(TD_DAEMON_EXE) : program);
    o.argv.push_back("--gui-managed");
    o.env = environment();
    o.crash_fails_test = true;
    // Nothing listens on the loopback collector (see daemon_opts).
    o.env["OTEL_BLRP_SCHEDULE_DELAY"] = "3600000";
    // Its parent watch reads standard input: kept open and quiet.
    o.in = td_test::StdStream::Pipe;
    o.close_stdin_after_data = false;
    child_ = std::make_unique<td_test::Child>(o);
    ASSERT_TRUE(child_->wait_for_out("tandrel-daemon running", 60s)) << name_ << ": " << child_->err_so_far();
    api_.emplace(td_test::profile_api_port(profile()), data_root() / ".daemon-token", netns);
    events_ = std::make_unique<EventStream>(*api_);
    // False on the very first start of a new device; initialize_space() and pair_through_api()
    // call ready() themselves, and later restarts do it here.
    if (set_up) ready();
}

void DeviceUnderTest::ready() {
    auto r = api().call("POST", "/lifecycle/ready");
    ASSERT_EQ(r.result_int(), 204u) << name_ << ": " << r.body();
    // Listening, not only started: a copy made after this is seen. Another build (a benchmark's
    // "before") may tell only that its watcher started.
    const char* watching = program.empty() ? "clipboard watcher listening for selection changes" : "clipboard watcher thread started";
    ASSERT_TRUE(child_->wait_for_out(watching, 60s)) << name_ << ": " << child_->err_so_far();
}

long DeviceUnderTest::copy(const std::string& data, const std::string& target) {
    // Read before the copy, because the daemon stores it asynchronously: a count taken afterwards
    // might already include the new entry, and the wait would run out.
    const long before = entry_count();
    // Tried again only when xclip itself fails: once it holds the clipboard, the copy is the
    // daemon's to store, and one it drops fails the test.
    for (int attempt = 1;; ++attempt) {
        try {
            td_test::xclip_copy(display(), data, target);
            break;
        } catch (const std::exception& e) {
            if (attempt == 5) {
                ADD_FAILURE() << name_ << ": " << e.what();
                return -1;
            }
        }
    }
    // A copy of tens of MiB moves through the X server in chunks: on a loaded machine that takes
    // a minute or more before the daemon has it all.
    if (poll_until([&] { return entry_count() > before; }, 120s)) return entry_count();
    ADD_FAILURE() << name_ << ": the daemon did not store the copy";
    return -1;
}

bool DeviceUnderTest::clipboard_becomes(const std::string& bytes, const std::string& target, std::chrono::milliseconds limit) {
    return poll_until([&] { return td_test::xclip_paste(display(), target) == bytes; }, limit, 100ms);
}

// The leading "0" turns empty output into 0 instead of an exception from stol. It does not change
// a number, since stol reads base 10 by default: "012" is 12.
long DeviceUnderTest::entry_count() const { return std::stol("0" + sql("SELECT count(*) FROM clipboard_entry")); }

void DeviceUnderTest::stop() { end(SIGTERM); }

void DeviceUnderTest::kill() { end(SIGKILL); }

// Does nothing when no daemon runs, so the destructor may follow an explicit stop. The checks are
// EXPECTs, so the members are reset even after a failed one and the device can be started again.
void DeviceUnderTest::end(int signal) {
    if (!child_) return;
    events_.reset();
    child_->signal(signal);
    auto r = child_->wait(30s);
    EXPECT_FALSE(r.timed_out) << name_ << " did not stop";
    // Only a stop asked for is a clean exit, and nothing of the daemon runs on after its stop line
    // (when its log filter shows that line; another build, a benchmark's "before", may differ).
    if (signal == SIGTERM) {
        EXPECT_EQ(r.exit_code, 0) << name_ << ": " << r.err;
        const std::string stopped = "tandrel-daemon stopped";
        if (r.exit_code == 0 && program.empty() && r.out.find(stopped) != std::string::npos)
            EXPECT_NE(last_line(r.out).find(stopped), std::string::npos) << name_ << " logged after its stop: " << last_line(r.out);
    }
    child_.reset();
    api_.reset();
}

// Unlike end(), it takes any signal, waits up to 60 seconds and does not check which line the
// daemon logged last.
void DeviceUnderTest::halt(int signal) {
    if (!child_) return;
    events_.reset();
    child_->signal(signal);
    auto r = child_->wait(60s);
    EXPECT_FALSE(r.timed_out) << name_ << " did not end after signal " << signal;
    // A stop request, wherever it finds the daemon, ends in an orderly exit.
    if (signal == SIGTERM && !r.timed_out) EXPECT_EQ(r.exit_code, 0) << name_ << ": " << r.err;
    child_.reset();
    api_.reset();
}

std::string DeviceUnderTest::sql(const std::string& query) const {
    td_test::ChildOptions o;
    // The daemon may hold the database locked while it writes; the timeout makes sqlite3 wait up
    // to 5 seconds for the lock instead of failing at once.
    o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", (data_root() / "tandrel.db").string(), query};
    auto r = td_test::run_child(o, 30s);
    EXPECT_EQ(r.exit_code, 0) << query << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// Running out of time is not a failure here: the result may then hold fewer than `n` lines, and
// the caller must check its size. It may also hold more, as the whole log is read again each
// round.
std::vector<nlohmann::json> DeviceUnderTest::wait_for_log(const std::string& message, std::size_t n,
                                                          std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto got = logs(message);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        got = logs(message);
    }
    return got;
}

std::optional<tdlib::p2p::DialAddress> DeviceUnderTest::dial_address() const {
    auto spawned = logs("endpoint published address snapshot");
    if (spawned.empty()) return std::nullopt;
    const auto& last = spawned.back();
    auto id = tdlib::p2p::EndpointId::from_hex(last.value("endpoint_id", ""));
    // The log field holds a JSON array written as a string, so it is parsed a second time; a
    // missing field counts as "[]" and gives no address. Only the first listed address is used.
    auto addrs = nlohmann::json::parse(last.value("ip_addrs", "[]"), nullptr, false);
    if (!id || !addrs.is_array() || addrs.empty()) return std::nullopt;
    auto addr = tdlib::p2p::SocketAddr::parse(addrs.at(0).get<std::string>());
    if (!addr) return std::nullopt;
    return tdlib::p2p::DialAddress{*id, {}, {*addr}};
}

td_test::Xvfb& DeviceUnderTest::x() {
    // Started at first use and kept across daemon restarts, so a restarted daemon comes back to
    // the same display.
    if (!x_) x_ = std::make_unique<td_test::Xvfb>();
    return *x_;
}

TwoDevices::TwoDevices() = default;
TwoDevices::~TwoDevices() = default;

td_test::RendezvousStandIn& TwoDevices::rendezvous() {
    if (!rendezvous_) {
        rendezvous_ = std::make_unique<td_test::RendezvousStandIn>(dir_.path());
        rendezvous_->serve_as_service();
    }
    return *rendezvous_;
}

void TwoDevices::start(DeviceUnderTest& d) {
    if (service_) {
        d.extra_env["TD_RENDEZVOUS_URL"] = service_->url;
        d.extra_env["TD_RENDEZVOUS_CA_FILE"] = service_->ca_file.string();
        d.start();
        return;
    }
    auto& service = rendezvous();
    d.extra_env["TD_RENDEZVOUS_URL"] = service.base_url();
    d.extra_env["TD_RENDEZVOUS_CA_FILE"] = service.ca_file().string();
    // One bridge per namespace, kept for later starts: a second one could not bind the same port
    // there, so two devices sharing a namespace share the bridge.
    if (!d.netns.empty() && !bridged_.contains(d.netns))
        bridged_.emplace(d.netns, std::make_unique<LoopbackBridge>(d.netns, service.port()));
    d.start();
}

void TwoDevices::initialize_space(DeviceUnderTest& d, const std::string& passphrase) {
    const nlohmann::json body = {{"passphrase", passphrase}, {"passphraseConfirm", passphrase}, {"deviceName", d.name()}};
    auto made = d.api().call("POST", "/v2/setup/initialize", body.dump());
    ASSERT_EQ(made.result_int(), 200u) << d.name() << ": " << made.body();
    // Set only after the daemon accepted the space, and before ready(), so that later starts
    // report ready by themselves.
    d.set_up = true;
    d.ready();
}

std::string TwoDevices::issue_invitation(DeviceUnderTest& sponsor) {
    auto issued = sponsor.api().call("POST", "/v2/setup/issue-invitation");
    EXPECT_EQ(issued.result_int(), 200u) << sponsor.name() << ": " << issued.body();
    const auto invitation = nlohmann::json::parse(issued.body(), nullptr, false);
    // The failed expectation above does not leave the function, so the empty code is what tells
    // the caller to stop.
    if (issued.result_int() != 200 || !invitation.is_object()) return {};
    return invitation.value("code", "");
}

Redeemed TwoDevices::pair_through_api(DeviceUnderTest& sponsor, DeviceUnderTest& joiner, const std::string& passphrase) {
    const nlohmann::json settings = {{"general", {{"deviceName", joiner.name()}}}};
    auto named = joiner.api().call("PUT", "/settings", settings.dump());
    EXPECT_EQ(named.result_int(), 200u) << named.body();
    joiner.ready();
    // A failed ASSERT inside ready() returns only from ready(), so it is looked for here. The
    // result then keeps status 0, which no HTTP answer has.
    if (::testing::Test::HasFatalFailure()) return {};

    // Started after the joiner is ready, so the time covers only issuing the invitation and
    // redeeming it.
    const auto started = std::chrono::steady_clock::now();
    const auto code = issue_invitation(sponsor);
    if (code.empty()) return {};
    const nlohmann::json body = {{"code", code}, {"passphrase", passphrase}};
    auto redeemed = joiner.api().call("POST", "/v2/setup/redeem", body.dump());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    // A refused redeem does not fail the test here; the status and answer go to the caller, so a
    // test can expect a refusal, for example of a wrong passphrase.
    Redeemed out{redeemed.result_int(), nlohmann::json::parse(redeemed.body(), nullptr, false), took.count()};
    if (out.status == 200) joiner.set_up = true;
    return out;
}

std::optional<Redeemed> TwoDevices::pair_and_start() {
    start(a);
    // Checked after each step for the same reason as in pair_through_api(): the helpers' ASSERTs
    // end only the helper, and the next step needs a running daemon.
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    start(b);
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    initialize_space(a);
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    auto redeemed = pair_through_api(a, b);
    EXPECT_EQ(redeemed.status, 200u) << redeemed.answer.dump();
    if (redeemed.status != 200) return std::nullopt;
    return redeemed;
}

}  // namespace td_e2e

// The real daemon's local API at its default limits, against cheap adversaries run by another user
// and by a process of the user's own that has no token (a sandboxed application, say): while each
// lasts, a genuine client is still served, and the daemon's memory stays bounded.
//
// Each adversary is a child process that keeps its connections up, opening a new one (at a steady
// pace) for each the daemon closes, so the daemon works at its cap the whole time: newcomers take
// the places of the strangers that have held them longest. A genuine client is served when each of
// its requests is answered within a second (its socket gives up reading after that) with the
// expected status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui_daemon.hpp"
#include "td_test/eventually.hpp"
#include "td_test/http_client.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/time_budget.hpp"
#include "td_test/ws_client.hpp"

namespace e2e_daemon_api_admission_matrix_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum class Kind { silent, header_trickled, body_trickled, never_reads, ws_subscribes, churn, sixteen_addresses };
enum class Who { another_user, same_user_without_token };

// Connections each adversary keeps up: past the daemon's 512 places and 16 of its reserve.
constexpr int kHeld = 640;
// The pace at which it opens a connection for each the daemon closed.
constexpr double kReopenedPerSecond = 400;
// Connect/close loops of the churn, and the connections it has made when it is under way (each
// leaves its address pair waiting in the system's table for a minute).
constexpr int kChurnLoops = 16;
constexpr std::uint64_t kChurnReadyAt = 10000;
// The unprivileged user the other user's adversary runs as.
constexpr uid_t kNobody = 65534;

// Shared with the adversary's process.
struct Progress {
    std::atomic<std::uint64_t> opened{0};
    std::atomic<bool> ready{false};
};

in_addr loopback(unsigned host) {
    in_addr a{};
    a.s_addr = htonl(0x7f000000u | host);
    return a;
}

// The request bytes an adversary's connection sends at once, and whether it then sends one more
// byte a second, for ever.
struct Script {
    std::string first;
    bool trickles = false;
    bool small_receive_buffer = false;
    // Replaced once this old: the daemon's close never arrives behind an answer left unread, so a
    // reader that never reads cannot tell when its connection was dropped.
    Clock::duration replaced_after = Clock::duration::max();
};

Script script_of(Kind kind) {
    switch (kind) {
    case Kind::silent:
        return {};
    case Kind::header_trickled:
        return {"G", true};
    case Kind::body_trickled:
    case Kind::sixteen_addresses:
        return {"POST /auth/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 16000\r\n\r\n{", true};
    case Kind::never_reads:
        return {"GET /swagger-ui/swagger-ui-bundle.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, true, 2s};
    case Kind::ws_subscribes: {
        // It has no session: the upgrade is refused, and its subscribes follow regardless.
        Script s{td_test::ws::upgrade_request("/ws?auth=Session%20forged"), false, true};
        for (int i = 0; i < 4000; ++i) s.first += td_test::ws::frame(0x1, R"({"action":"subscribe","topics":["status","peers"]})");
        return s;
    }
    case Kind::churn:
        // Closed on its answer, from this side: each connection then waits out its close in the
        // system's table.
        return {"POST /auth/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n"};
    }
    return {};
}

std::vector<in_addr> sources_of(Kind kind) {
    std::vector<in_addr> out;
    // Sixteen addresses besides the genuine client's; the churn's own, so that the ports it leaves
    // waiting on the genuine client's address pair never run out.
    if (kind == Kind::sixteen_addresses) {
        for (unsigned h = 2; h < 18; ++h) out.push_back(loopback(h));
    } else if (kind == Kind::churn) {
        for (unsigned h = 100; h < 108; ++h) out.push_back(loopback(h));
    } else {
        out.push_back(loopback(1));
    }
    return out;
}

// A connection to the daemon from `from`, non-blocking once connected; -1 when refused.
int dial(in_addr from, std::uint16_t port, bool small_receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (small_receive_buffer) {
        const int small = 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr = from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = loopback(1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The adversary's process: keeps its connections up until killed. Only system calls and plain
// containers here: the test's other threads do not exist in this process.
[[noreturn]] void run_adversary(Kind kind, Who who, std::uint16_t port, Progress* progress) {
    if (who == Who::another_user && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    // Set after the switch of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const Script script = script_of(kind);
    const auto sources = sources_of(kind);
    const bool churn = kind == Kind::churn;
    const std::size_t count = churn ? kChurnLoops : kHeld;
    const std::uint64_t ready_at = churn ? kChurnReadyAt : count;
    std::vector<int> fds(count, -1);
    std::vector<Clock::time_point> opened_at(count);
    std::vector<pollfd> polled;
    double budget = static_cast<double>(count);
    auto refilled = Clock::now();
    auto next_byte = Clock::now() + 1s;
    std::size_t next_source = 0;
    for (;;) {
        const auto now = Clock::now();
        // All at once to begin with, then at a steady pace.
        budget = std::min(std::max(budget, 32.0), budget + std::chrono::duration<double>(now - refilled).count() * kReopenedPerSecond);
        refilled = now;
        // Replaced at the pace of new ones, so that they do not all go at once.
        for (std::size_t i = 0, can = static_cast<std::size_t>(budget); i < fds.size() && can > 0; ++i) {
            if (fds[i] >= 0 && now - opened_at[i] >= script.replaced_after) {
                ::close(fds[i]);
                fds[i] = -1;
                --can;
            }
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            auto& fd = fds[i];
            if (fd >= 0 || (!churn && budget < 1)) continue;
            fd = dial(sources[next_source++ % sources.size()], port, script.small_receive_buffer);
            if (fd < 0) continue;
            opened_at[i] = now;
            budget -= 1;
            if (!script.first.empty()) (void)::send(fd, script.first.data(), script.first.size(), MSG_NOSIGNAL);
            if (progress->opened.fetch_add(1) + 1 >= ready_at) progress->ready = true;
        }
        if (script.trickles && now >= next_byte) {
            for (int fd : fds)
                if (fd >= 0) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
            next_byte += 1s;
        }
        // Closed by the daemon: the end of its stream, whatever is left unread (or, for the churn,
        // answered).
        polled.clear();
        for (int fd : fds) polled.push_back({fd, static_cast<short>(churn ? POLLIN | POLLRDHUP : POLLRDHUP), 0});
        (void)::poll(polled.data(), polled.size(), 20);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] >= 0 && (polled[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
                // Read first: a close with bytes unread is a reset, which leaves nothing waiting.
                char answer[4096];
                if (churn) (void)::recv(fds[i], answer, sizeof answer, MSG_DONTWAIT);
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
}

// An adversary running in its own process, stopped (and its connections closed) when destroyed.
class Adversary {
public:
    Adversary(Kind kind, Who who, std::uint16_t port) {
        void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("mmap");
        progress_ = new (shared) Progress;
        pid_ = ::fork();
        if (pid_ == 0) run_adversary(kind, who, port, progress_);
    }
    ~Adversary() {
        stop();
        ::munmap(progress_, sizeof(Progress));
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Reaps an adversary that has ended: its pid is then free for another process, which stop()
    // must not kill.
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    const Progress& progress() const { return *progress_; }

private:
    Progress* progress_ = nullptr;
    pid_t pid_ = -1;
};

// Sockets the process `pid` holds open.
int sockets_of(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d)) {
        char target[64];
        const auto len = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
    }
    ::closedir(d);
    return n;
}

// Sockets in the system's IPv4 TCP table, those waiting out their close included.
std::size_t tcp_table_size() {
    std::ifstream in("/proc/net/tcp");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines > 0 ? lines - 1 : 0;
}

// Raises this process's descriptor limit to its hard limit; false when that is below `needed`.
bool enough_descriptors(rlim_t needed) {
    rlimit mine{};
    if (::getrlimit(RLIMIT_NOFILE, &mine) != 0 || mine.rlim_max < needed) return false;
    mine.rlim_cur = mine.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &mine) == 0;
}

// A genuine client's connection: it gives up on an answer that has not come within a second.
td_test::http::Client genuine(std::uint16_t port) {
    td_test::http::Client c(port);
    const timeval second{td_test::kSlowdown, 0};
    ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    ::setsockopt(c.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
    return c;
}

// The status of `request`'s answer, or 0 (with the reason) when there was none within a second.
unsigned answered(const std::function<unsigned()>& request, std::string& why) {
    try {
        return request();
    } catch (const std::exception& e) {
        why = e.what();
        return 0;
    }
}

struct Row {
    Kind kind;
    Who who;
};

std::string row_name(const testing::TestParamInfo<Row>& info) {
    static const char* kinds[] = {"Silent", "HeaderTrickled", "BodyTrickled", "NeverReads", "WsSubscribesNeverReads", "ConnectCloseChurn",
                                  "SixteenAddresses"};
    return std::string(kinds[static_cast<int>(info.param.kind)]) + (info.param.who == Who::another_user ? "_AnotherUser" : "_SameUserNoToken");
}

class LocalApiAdmission : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(enough_descriptors(4096)) << "this process may not open 4096 descriptors";
        daemon_ = new td_e2e::GuiDaemon();
        daemon_->start();
        baseline_sockets_ = sockets_of(daemon_->child.pid());
        baseline_mib_ = td_test::status_mib(daemon_->child.pid(), "VmRSS");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }

    static inline td_e2e::GuiDaemon* daemon_ = nullptr;
    static inline int baseline_sockets_ = 0;
    static inline double baseline_mib_ = 0;
    // Each row's client is its own process id: the per-process request budget is a row's alone.
    static inline std::uint32_t next_pid_ = 20000;
};

TEST_P(LocalApiAdmission, TheGenuineClientIsServedWhileTheAdversaryLasts) {
    const Row row = GetParam();
    if (row.who == Who::another_user && ::geteuid() != 0) GTEST_SKIP() << "running as another user needs root to switch users";
    ASSERT_NE(daemon_, nullptr);
    ASSERT_FALSE(daemon_->session.empty());
    const auto port = daemon_->port;
    const int pid = daemon_->child.pid();
    const auto token = td_test::read_file(daemon_->home / "data" / td_test::app_dir_name(daemon_->home) / ".daemon-token");
    const auto client_pid = next_pid_++;
    const std::string connect_body = R"({"pid":)" + std::to_string(client_pid) + R"(,"clientType":"cli"})";
    const td_test::http::Headers bearer{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};

    std::string session;
    {
        auto c = genuine(port);
        auto r = c.send("POST", "/auth/connect", connect_body, bearer);
        ASSERT_EQ(r.result_int(), 200u) << r.body();
        session = nlohmann::json::parse(r.body())["sessionToken"];
    }
    const td_test::http::Headers with_session{{"Authorization", "Session " + session}};

    td_test::reset_peak(pid);
    Adversary adversary(row.kind, row.who, port);
    const auto& progress = adversary.progress();
    ASSERT_TRUE(td_test::eventually([&] { return progress.ready.load() || !adversary.running(); }, 60s));
    ASSERT_TRUE(adversary.running()) << "the adversary could not start";
    // Under way: the daemon has begun closing the adversary's connections (taking their places at
    // the cap, or refusing them).
    const auto at_cap = progress.opened.load() + 64;
    EXPECT_TRUE(td_test::eventually([&] { return progress.opened.load() >= at_cap; }, 30s));
    const int held_at_start = sockets_of(pid) - baseline_sockets_;
    const std::size_t tcp_table = tcp_table_size();

    // A client that proved itself with its first request keeps its connection while the
    // newcomers take every stranger's place, many times over.
    std::optional<td_test::http::Client> proven(genuine(port));
    std::mutex mu;  // guards `slowest` and `proven_failures`
    Clock::duration slowest{};
    std::vector<std::string> proven_failures;
    auto timed = [&](const std::function<unsigned()>& request, std::string& why) {
        const auto t0 = Clock::now();
        const auto status = answered(request, why);
        std::lock_guard lk(mu);
        slowest = std::max(slowest, Clock::now() - t0);
        return status;
    };
    auto probe = [&](const char* what, unsigned expected, const std::function<unsigned()>& request) {
        std::string why;
        EXPECT_EQ(timed(request, why), expected) << what << ": " << why;
    };
    auto ask_proven = [&] { return proven->send("GET", "/status", {}, with_session).result_int(); };
    probe("proving request", 200, ask_proven);
    // From here it asks once a second on a thread of its own, so that it never reaches the
    // keep-alive idle limit however slowly the other probes run (a sanitizer build runs them slower).
    std::jthread keeper([&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        for (;;) {
            std::unique_lock lk(m);
            if (cv.wait_for(lk, stop, 1s, [] { return false; }) || stop.stop_requested()) return;
            lk.unlock();
            std::string why;
            if (const auto status = timed(ask_proven, why); status != 200) {
                std::lock_guard g(mu);
                proven_failures.push_back(std::to_string(status) + " " + why);
            }
        }
    });

    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        probe("/health", 200, [&] { return genuine(port).send("GET", "/health").result_int(); });
        probe("/auth/connect with the token", 200,
              [&] { return genuine(port).send("POST", "/auth/connect", connect_body, bearer).result_int(); });
        probe("second request on a kept-alive connection", 200, [&] {
            auto c = genuine(port);
            if (auto first = c.send("GET", "/health").result_int(); first != 200) return first;
            return c.send("GET", "/status", {}, with_session).result_int();
        });
        probe("WebSocket upgrade", 101, [&] {
            auto c = genuine(port);
            c.write_raw(td_test::ws::upgrade_request("/ws?auth=Session%20" + session));
            return c.read(true).result_int();
        });
        // The next round once a good share of the places changed hands.
        const auto mark = progress.opened.load() + 192;
        (void)td_test::eventually([&] { return progress.opened.load() >= mark; }, 3s);
    }
    keeper.request_stop();
    keeper.join();
    EXPECT_TRUE(proven_failures.empty()) << "requests of the proven connection that failed: " << testing::PrintToString(proven_failures);
    proven.reset();
    EXPECT_TRUE(adversary.running());
    const auto opened = progress.opened.load();
    const double peak = td_test::status_mib(pid, "VmHWM");

    // Places are released once the adversary is gone.
    adversary.stop();
    EXPECT_TRUE(td_test::eventually([&] { return sockets_of(pid) <= baseline_sockets_ + 2; }, 30s))
        << sockets_of(pid) - baseline_sockets_ << " sockets left";
    std::printf("%s: %d connections held, %llu opened, %zu in the TCP table; slowest genuine answer %.0f ms; resident %.1f MiB at start, peak %.1f MiB\n",
                row_name({row, 0}).c_str(), held_at_start, static_cast<unsigned long long>(opened), tcp_table,
                std::chrono::duration<double, std::milli>(slowest).count(), baseline_mib_, peak);
    if (td_test::kResidentSizeIsOurs) {
        EXPECT_LT(peak - baseline_mib_, 64.0);
    }
}

std::vector<Row> matrix() {
    std::vector<Row> rows;
    for (Kind kind : {Kind::silent, Kind::header_trickled, Kind::body_trickled, Kind::never_reads, Kind::ws_subscribes, Kind::churn,
                      Kind::sixteen_addresses})
        for (Who who : {Who::another_user, Who::same_user_without_token}) rows.push_back({kind, who});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Adversaries, LocalApiAdmission, testing::ValuesIn(matrix()), row_name);

}  // namespace

}  // namespace e2e_daemon_api_admission_matrix_test

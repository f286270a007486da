// The real daemon's local API, at its default limits, against local clients that announce more
// than they send or ask for large answers and never read them: memory follows what arrives, and a
// new client is still answered.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/eventually.hpp"
#include "td_test/http_client.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/time_budget.hpp"
#include "td_test/ws_client.hpp"

namespace e2e_daemon_api_hostile_test {

using namespace std::chrono_literals;

namespace {

double rss_mib(int pid) { return td_test::status_mib(pid, "VmRSS"); }

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A connection with a 1 KiB receive buffer that sends `request` and reads nothing.
Fd never_reading(std::uint16_t port, const std::string& request) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 1024;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fd(-1);
    if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return Fd(-1);
    return s;
}

// Bounds each read on `fd` past the longest a loaded machine's budget gives a step, so that an
// answer that does not come shows as a slow step rather than a hung test.
void bound_reads(int fd) {
    const auto most = std::chrono::ceil<std::chrono::seconds>(td_test::budget(std::chrono::seconds(1)) * td_test::kMostStretch);
    timeval tv{static_cast<time_t>(most.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Daemon {
    td_test::TempDir home;
    std::unique_ptr<td_test::Child> child;
    std::uint16_t port = 0;
    std::string session;
    std::string local_token;

    Daemon() {
        child = std::make_unique<td_test::Child>(td_e2e::daemon_opts(home));
        EXPECT_TRUE(child->wait_for_out("tandrel-daemon running", 60s)) << child->err_so_far();
        port = td_test::profile_api_port(td_test::private_profile(home));
        session = td_e2e::open_session(port, home);
        local_token = td_test::read_file(home / "data" / td_test::app_dir_name(home) / ".daemon-token");
    }
    ~Daemon() { child->signal(SIGTERM); }
    int pid() const { return child->pid(); }
};

// Whether every byte sent on the daemon's connections at `port` has been read by the daemon: nothing
// left unacknowledged at the clients (`fds`), nothing waiting in the daemon's receive queues.
bool daemon_read_everything(std::uint16_t port, const std::vector<int>& fds) {
    for (int fd : fds) {
        int unsent = 0;
        if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
    }
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        unsigned local_port = 0, state = 0, rx = 0;
        char local_ip[16];
        if (std::sscanf(line.c_str(), " %*d: %15[0-9A-F]:%X %*[0-9A-F]:%*X %X %*X:%X", local_ip, &local_port, &state, &rx) != 4) continue;
        if (local_port == port && state == 1 && rx != 0) return false;
    }
    return true;
}

// Raises this process's descriptor limit to its hard limit; false when that is below `needed`.
bool enough_descriptors(rlim_t needed) {
    rlimit mine{};
    if (::getrlimit(RLIMIT_NOFILE, &mine) != 0 || mine.rlim_max < needed) return false;
    mine.rlim_cur = mine.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &mine) == 0;
}

TEST(DaemonApiHostile, AnnouncedFramesCostWhatArrives) {
    Daemon d;
    ASSERT_FALSE(d.session.empty());
    std::vector<td_test::ws::RawClient> clients;
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back(d.port, "/ws?auth=Session%20" + d.session);
        ASSERT_EQ(clients.back().reply().result_int(), 101u);
    }
    td_test::reset_peak(d.pid());
    const double before = rss_mib(d.pid());
    // Each announces a frame of 16 MiB (the largest taken) and sends 1 KiB of it.
    for (auto& c : clients) c.send(td_test::ws::frame(0x2, std::string(1024, 'x'), true, true, 16u << 20));
    // The payload is read as it arrives: once the daemon has read every first kibibyte.
    std::vector<int> fds;
    for (auto& c : clients) fds.push_back(c.native_handle());
    EXPECT_TRUE(td_test::eventually([&] { return daemon_read_everything(d.port, fds); }, 10s));
    const double peak = td_test::status_mib(d.pid(), "VmHWM");
    std::printf("40 announced 16 MiB frames: resident %.1f MiB before, peak %.1f MiB\n", before, peak);
    if (td_test::kResidentSizeIsOurs) {
        EXPECT_LT(peak - before, 16.0);
    }
    // The daemon still answers.
    td_test::http::Client health(d.port);
    EXPECT_EQ(health.send("GET", "/health").result_int(), 200u);
}

TEST(DaemonApiHostile, ReadersThatNeverReadLeaveRoomForNewClients) {
    if (!enough_descriptors(2048)) GTEST_SKIP() << "this process may not open 2048 descriptors";
    Daemon d;
    ASSERT_FALSE(d.session.empty());
    const double start = rss_mib(d.pid());
    td_test::reset_peak(d.pid());

    auto connect_request = [&] {
        td_test::http::Client c(d.port);
        bound_reads(c.native_handle());
        return c.send("POST", "/auth/connect", R"({"pid":4243,"clientType":"cli"})",
                      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + d.local_token}});
    };
    // A new client's /health, then a resource request on the same kept-alive connection, its
    // /auth/connect and a WebSocket upgrade, each answered within a second (more on a loaded
    // machine, never as long as the write deadline): a place of the reserve would answer only the
    // first.
    auto new_client_served = [&](const char* when) {
        SCOPED_TRACE(when);
        auto t0 = std::chrono::steady_clock::now();
        auto within_a_second = [&] {
            const auto took = std::chrono::steady_clock::now() - t0;
            EXPECT_LT(took, td_test::budget_under_load(1s)) << std::chrono::duration<double>(took).count() << " s";
            t0 = std::chrono::steady_clock::now();
        };
        td_test::http::Client c(d.port);
        bound_reads(c.native_handle());
        try {
            EXPECT_EQ(c.send("GET", "/health").result_int(), 200u);
            within_a_second();
            EXPECT_EQ(c.send("GET", "/status", {}, {{"Authorization", "Session " + d.session}}).result_int(), 200u);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "kept-alive connection: " << e.what();
        }
        within_a_second();
        EXPECT_EQ(connect_request().result_int(), 200u);
        within_a_second();
        td_test::ws::RawClient ws(d.port, "/ws?auth=Session%20" + d.session);
        EXPECT_EQ(ws.reply().result_int(), 101u);
        within_a_second();
    };

    const std::string request = "GET /swagger-ui/swagger-ui-bundle.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<Fd> held;
    for (int i = 0; i < 512; ++i) {
        held.push_back(never_reading(d.port, request));
        ASSERT_GE(held.back().fd, 0);
        if (i % 128 == 127) new_client_served("while the readers arrive");
    }
    // Throughout: while the answers stall, then past the write deadline.
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < until) {
        new_client_served("while they are held");
        std::this_thread::sleep_for(250ms);
    }
    const double peak = td_test::status_mib(d.pid(), "VmHWM");
    held.clear();
    // Memory the connections took goes back to the system once they are closed.
    double after = rss_mib(d.pid());
    if (td_test::kResidentSizeIsOurs) {
        EXPECT_LT(peak - start, 64.0);
        EXPECT_TRUE(td_test::eventually([&] { return (after = rss_mib(d.pid())) < start + 8.0; }, 10s));
    }
    std::printf("512 never-reading readers: resident %.1f MiB at start, peak %.1f MiB, %.1f MiB after they closed\n", start, peak,
                after);
    new_client_served("after they closed");
}

}  // namespace

}  // namespace e2e_daemon_api_hostile_test

// The real daemon's local API against local clients that hold connections or send oversized
// messages: the descriptor limit, the connection cap and the per-message memory bound.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "hostile_peer.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/time_budget.hpp"
#include "td_test/ws_client.hpp"

namespace e2e_daemon_api_limits_test {

using namespace std::chrono_literals;

namespace {

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM).
std::uint64_t status_kib(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// The soft and hard "Max open files" of /proc/<pid>/limits.
std::pair<std::string, std::string> open_file_limits(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream words(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        words >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// A read that gets nothing for a minute fails rather than hangs; a sanitizer build takes its
// slowdown longer (parsing a 32 MiB message under it nears the minute on a busy machine).
void bound_reads(int fd) {
    timeval tv{static_cast<time_t>(td_test::budget(std::chrono::seconds(60)).count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Connected, never written to.
std::vector<Fd> silent_connections(std::uint16_t port, int n) {
    std::vector<Fd> out;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
        Fd s(::socket(AF_INET, SOCK_STREAM, 0));
        if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        out.push_back(std::move(s));
    }
    return out;
}

// The status of `GET /health` from a new connection, or 0 when no answer came within `limit`.
int health_within(std::uint16_t port, std::chrono::milliseconds limit) {
    auto held = silent_connections(port, 1);
    if (held.empty()) return 0;
    Fd& s = held.front();
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
        const auto n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        got.append(buf, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 200 OK"
    return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// The peer endpoint's port, from the daemon's latest published address snapshot.
std::uint16_t peer_port(const td_test::TempDir& home) {
    auto events = td_e2e::log_events(home, "endpoint published address snapshot");
    if (events.empty()) return 0;
    auto addrs = nlohmann::json::parse(events.back()["ip_addrs"].get<std::string>());
    if (addrs.empty()) return 0;
    const std::string a = addrs.at(0);
    return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// What was logged while the connections were held (a stop logs its own warnings): no descriptor
// ran out, and the database, the spool and the settings were read and written as usual.
void expect_no_descriptor_or_storage_failure(const td_test::TempDir& home, td_test::Child& daemon) {
    auto logs = td_e2e::daemon_logs(home) + daemon.err_so_far();
    daemon.signal(SIGTERM);
    EXPECT_EQ(logs.find("Too many open files"), std::string::npos);
    std::istringstream lines(logs);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        const auto level = j.value("level", "");
        if (level != "ERROR" && level != "WARN") continue;
        for (const char* word : {"database", "Database", "sqlite", "SQLite", "spool", "Spool temporaries", "failed to load settings"})
            EXPECT_EQ(line.find(word), std::string::npos) << line;
    }
}

TEST(DaemonApiLimits, SilentConnectionsBeyondTheDescriptorLimitLeaveTheApiAndStorageWorking) {
    // This process holds the 1,100 connections itself.
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max < 2048) GTEST_SKIP() << "this process may not open 2048 descriptors";
    mine.rlim_cur = mine.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

    td_test::TempDir home;
    auto opts = td_e2e::daemon_opts(home);
    // `ulimit -n 1024` as a shell sets it, started with a lower soft limit still: the daemon raises it.
    opts.argv.insert(opts.argv.begin(), {"/usr/bin/prlimit", "--nofile=256:1024", "--"});
    td_test::Child daemon(opts);
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
    EXPECT_EQ(open_file_limits(daemon.pid()), (std::pair<std::string, std::string>{"1024", "1024"}));
    const auto port = td_test::profile_api_port(td_test::private_profile(home));
    const auto session = td_e2e::open_session(port, home);
    ASSERT_FALSE(session.empty());

    auto held = silent_connections(port, 1100);
    ASSERT_EQ(held.size(), 1100u);

    td_test::http::Client health(port);
    bound_reads(health.native_handle());
    auto r = health.send("GET", "/health");
    EXPECT_EQ(r.result_int(), 200u) << r.body();

    // A request that reads the database and the spool's directories.
    td_test::http::Client api(port);
    bound_reads(api.native_handle());
    auto entries = api.send("GET", "/clipboard/entries?limit=5", {}, {{"Authorization", "Session " + session}});
    EXPECT_EQ(entries.result_int(), 200u) << entries.body();
    auto storage = api.send("GET", "/storage/stats", {}, {{"Authorization", "Session " + session}});
    EXPECT_EQ(storage.result_int(), 200u) << storage.body();
    held.clear();

    expect_no_descriptor_or_storage_failure(home, daemon);
}

// Under `ulimit -n 1024` the API and the peer endpoint are both held: the endpoint's caps fit
// into what the API leaves, so neither runs the process out of descriptors.
TEST(DaemonApiLimits, SilentApiClientsAndStrangerPeersUnderTheDescriptorLimitLeaveHealthAnswering) {
    ASSERT_GE(hostile::raise_descriptor_limit(), 4096u) << "this process may not open enough descriptors";

    td_test::TempDir home;
    auto opts = td_e2e::daemon_opts(home);
    opts.env["TD_P2P_BIND_ADDR"] = "127.0.0.1";
    opts.argv.insert(opts.argv.begin(), {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
    td_test::Child daemon(opts);
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
    const auto port = td_test::profile_api_port(td_test::private_profile(home));
    const auto session = td_e2e::open_session(port, home);
    ASSERT_FALSE(session.empty());
    const auto p2p = peer_port(home);
    ASSERT_NE(p2p, 0);

    // 512 API connections that never send a request.
    auto api = silent_connections(port, 512);
    ASSERT_EQ(api.size(), 512u);
    // 600 strangers, each with a fresh key, from 20 loopback addresses, on the protocol that must
    // hear strangers (a joiner is one): each is held until the endpoint turns it out.
    std::vector<std::unique_ptr<hostile::Peer>> strangers;
    std::size_t admitted = 0;
    for (int i = 0; i < 600; ++i) {
        auto p = std::make_unique<hostile::Peer>();
        p->source = "127.0.0." + std::to_string(10 + i % 20);
        if (p->connect(p2p, "/tandrel/pairing/1")) ++admitted;
        strangers.push_back(std::move(p));
        if (i % 100 == 99) {
            EXPECT_EQ(health_within(port, td_test::budget(1s)), 200) << "after " << i + 1 << " strangers";
        }
    }
    EXPECT_GT(admitted, 0u);

    EXPECT_EQ(health_within(port, td_test::budget(1s)), 200);
    td_test::http::Client client(port);
    auto entries = client.send("GET", "/clipboard/entries?limit=5", {}, {{"Authorization", "Session " + session}});
    EXPECT_EQ(entries.result_int(), 200u) << entries.body();
    auto storage = client.send("GET", "/storage/stats", {}, {{"Authorization", "Session " + session}});
    EXPECT_EQ(storage.result_int(), 200u) << storage.body();

    strangers.clear();
    api.clear();
    expect_no_descriptor_or_storage_failure(home, daemon);
}

TEST(DaemonApiLimits, OversizedSubscribeMessageCostsAboutItsOwnSize) {
    td_test::TempDir home;
    auto opts = td_e2e::daemon_opts(home);
    td_test::Child daemon(opts);
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
    const auto port = td_test::profile_api_port(td_test::private_profile(home));
    const auto session = td_e2e::open_session(port, home);
    ASSERT_FALSE(session.empty());
    td_test::ws::Client c(port, "/ws?auth=Session%20" + session);
    bound_reads(c.native_handle());

    // 32 MiB of topic names, one known among them.
    constexpr std::size_t kSize = 32u << 20;
    std::string message = R"({"action":"subscribe","topics":["status")";
    while (message.size() < kSize - 16) message += R"(,"nonesuch")";
    message += "]}";

    // The peak resident size starts again from the current one ("5" resets it).
    { std::ofstream("/proc/" + std::to_string(daemon.pid()) + "/clear_refs") << "5"; }
    const auto before = status_kib(daemon.pid(), "VmRSS");
    ASSERT_LE(status_kib(daemon.pid(), "VmHWM"), before + 1024) << "the peak could not be reset";
    c.send_text(message);
    auto frame = c.read();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(nlohmann::json::parse(*frame)["type"], "status.snapshot");
    const auto peak = status_kib(daemon.pid(), "VmHWM");
    if (td_test::kResidentSizeIsOurs) {
        EXPECT_LT((peak - before) * 1024, 3 * message.size()) << "peak " << peak << " KiB, before " << before << " KiB";
    }
    std::printf("32 MiB subscribe: resident %llu KiB before, peak %llu KiB after\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(peak));
    daemon.signal(SIGTERM);
}

}  // namespace

}  // namespace e2e_daemon_api_limits_test

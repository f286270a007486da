// The real daemon's local API against local clients that hold connections or send oversized
// messages: the descriptor limit, the connection cap and the per-message memory bound.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/temp_dir.hpp"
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

void bound_reads(int fd) {
    timeval tv{60, 0};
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

    // What was logged while the connections were held (a stop logs its own warnings).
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

// The real daemon under a descriptor limit of 1,024, with its local API and its peer endpoint both
// held by clients that never finish: the endpoint's caps fit into what the API leaves, so neither
// runs the process out of descriptors and a new API client is still answered.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "hostile_peer.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/temp_dir.hpp"

namespace e2e_daemon_descriptor_budget_test {

using namespace std::chrono_literals;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int connect_loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
}

// The status of `GET /health` from a new connection, or 0 when no answer came within `limit`.
int health_within(std::uint16_t port, std::chrono::milliseconds limit) {
    Fd s(connect_loopback(port));
    if (s.fd < 0) return 0;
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

}  // namespace

TEST(DaemonDescriptorBudget, SilentApiClientsAndStrangerPeersLeaveHealthAnsweringAndStorageWorking) {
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
    std::vector<Fd> api;
    for (int i = 0; i < 512; ++i) {
        Fd s(connect_loopback(port));
        ASSERT_GE(s.fd, 0);
        api.push_back(std::move(s));
    }
    // 600 strangers, each with a fresh key, from 20 loopback addresses, on the protocol that must
    // hear strangers (a joiner is one): each is held until the endpoint turns it out.
    std::vector<std::unique_ptr<hostile::Peer>> strangers;
    std::size_t admitted = 0;
    for (int i = 0; i < 600; ++i) {
        auto p = std::make_unique<hostile::Peer>();
        p->source = "127.0.0." + std::to_string(10 + i % 20);
        if (p->connect(p2p, "/tandrel/pairing/1")) ++admitted;
        strangers.push_back(std::move(p));
        if (i % 100 == 99) EXPECT_EQ(health_within(port, 1s), 200) << "after " << i + 1 << " strangers";
    }
    EXPECT_GT(admitted, 0u);

    EXPECT_EQ(health_within(port, 1s), 200);
    td_test::http::Client client(port);
    auto entries = client.send("GET", "/clipboard/entries?limit=5", {}, {{"Authorization", "Session " + session}});
    EXPECT_EQ(entries.result_int(), 200u) << entries.body();
    auto storage = client.send("GET", "/storage/stats", {}, {{"Authorization", "Session " + session}});
    EXPECT_EQ(storage.result_int(), 200u) << storage.body();

    strangers.clear();
    api.clear();
    const auto logs = td_e2e::daemon_logs(home) + daemon.err_so_far();
    daemon.signal(SIGTERM);
    EXPECT_EQ(logs.find("Too many open files"), std::string::npos);
    std::istringstream lines(logs);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        const auto level = j.value("level", "");
        if (level != "ERROR" && level != "WARN") continue;
        for (const char* word : {"database", "Database", "sqlite", "SQLite", "spool", "Spool temporaries"})
            EXPECT_EQ(line.find(word), std::string::npos) << line;
    }
}

}  // namespace e2e_daemon_descriptor_budget_test

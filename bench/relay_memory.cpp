// The relay's resident size through a slow flood from many addresses and after it: 4,200 loopback
// addresses (more than the relay's 4,096 links) each hold one link that trickles a dial's first
// frame a byte at a time, and those the relay closes come back at once, for a few seconds; then
// every link closes. Counters: resident MiB before, at the flood's height, and a few seconds after
// the last link closed (the relay trims its heap a second after closes), and what of the growth
// stayed. The clients are plain sockets of this process: their memory is the kernel's.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/relay.hpp"

namespace {

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One client: its own loopback address, a link to the relay that has sent `sent` bytes of a dial.
struct Slow {
    std::string ip;
    int fd = -1;
    int sent = 0;
};

bool open_link(Slow& c, std::uint16_t port) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, c.ip.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(c.fd);
        c.fd = -1;
        return false;
    }
    c.sent = 0;
    return true;
}

// Whether the relay closed the link (a read that would not block says so).
bool closed(const Slow& c) {
    char b = 0;
    const auto n = ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void BM_RelaySlowFloodResident(benchmark::State& state) {
    const std::size_t sources = static_cast<std::size_t>(state.range(0));
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2 * sources + 256) {
        state.SkipWithError("descriptor limit too low for both ends of every link");
        return;
    }
    for (auto _ : state) {
        tdlib::async::Runtime rt({.worker_threads = 2});
        tdlib::p2p::RelayServerConfig rc;
        rc.port = 0;
        auto relay = tdlib::p2p::RelayServer::start(rt.executor(), rc).value();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double before = resident_mib();

        std::vector<Slow> clients(sources);
        for (std::size_t i = 0; i < sources; ++i)
            clients[i].ip = "127.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        // The dial frame's bytes, sent one at a time: its type, then a length the link never fills.
        const unsigned char dial[] = {7, 0, 32};
        double peak = before;
        const auto flood_ends = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (std::chrono::steady_clock::now() < flood_ends) {
            for (auto& c : clients) {
                if (c.fd >= 0 && closed(c)) {
                    ::close(c.fd);
                    c.fd = -1;
                }
                if (c.fd < 0 && !open_link(c, relay->port())) continue;
                if (c.sent < static_cast<int>(sizeof dial) && ::send(c.fd, dial + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
            }
            peak = std::max(peak, resident_mib());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const auto links = relay->stats().connections;
        for (auto& c : clients) {
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
        for (int i = 0; i < 100 && relay->stats().connections > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double after = resident_mib();
        state.counters["links_at_height"] = static_cast<double>(links);
        state.counters["rss_before_MiB"] = before;
        state.counters["rss_peak_MiB"] = peak;
        state.counters["rss_after_MiB"] = after;
        state.counters["rss_kept_MiB"] = after - before;
        relay->close();
    }
}

BENCHMARK(BM_RelaySlowFloodResident)->Arg(4200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

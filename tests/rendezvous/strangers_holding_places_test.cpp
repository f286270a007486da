// The rendezvous program under attack at its default limits: hostile clients hold, trickle, never
// read, churn or flood from many sources while a genuine sponsor and joiner pair through it. Run
// alone: the churn fills the host's TCP table, and the genuine pair's pace is timed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "td_test/proc_status.hpp"
#include "td_test/rendezvous_program.hpp"
#include "td_test/time_budget.hpp"
#include "td_rendezvous/service.hpp"
#include "tdlib/http/http.hpp"
#include "tls_client.hpp"

namespace tests_rendezvous_strangers {

namespace {

using namespace td_rendezvous_test;
using namespace std::chrono_literals;

// A connection to `host`:`port` from `from`, made with the system calls alone (for the churn, which
// only opens and closes); -1 when it fails.
int connect_raw(const std::string& from, const std::string& host, std::uint16_t port) {
    const auto src = asio::ip::make_address(from);
    const auto dst = asio::ip::make_address(host);
    const tcp::endpoint local(src, 0), remote(dst, port);
    const int fd = ::socket(src.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port is picked at connect, by the whole address pair: ports held in TIME_WAIT towards
    // the service do not run out the binds.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0 ||
        ::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// TCP connections in TIME_WAIT on this host (both families), from the kernel's summary.
long time_wait_sockets() {
    std::ifstream in("/proc/net/sockstat");
    for (std::string word; in >> word;) {
        if (word != "tw") continue;
        long n = -1;
        in >> n;
        return n;
    }
    return -1;
}

// Fills the TCP table with connections in TIME_WAIT from `sources` until it holds `count` of them
// (or three quarters of what the system keeps, if less), made against a listener of the test's own
// as fast as they go; false when the table did not reach that within half a minute.
bool fill_time_wait(const std::vector<std::string>& sources, long count) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        ::close(listener);
        return false;
    }
    std::atomic<bool> done{false};
    // Drains every connection waiting, so that the connects never wait on a full queue.
    std::thread accepting([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) ::close(fd);
        }
    });
    long kept = 0;
    std::ifstream("/proc/sys/net/ipv4/tcp_max_tw_buckets") >> kept;
    const long target = kept > 0 ? std::min(count, kept / 4 * 3) : count;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (time_wait_sockets() < target && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64; ++i) {
            for (const auto& from : sources) {
                const int fd = connect_raw(from, "127.0.0.1", ntohs(at.sin_port));
                if (fd >= 0) ::close(fd);
            }
        }
    }
    done = true;
    accepting.join();
    ::close(listener);
    return time_wait_sockets() >= target;
}

// The requests a reader that never reads sends at once: enough lookups of a code whose answer
// carries an 8000-byte ticket to fill the service's send buffer and its own small receive one.
std::string unread_lookups(const std::string& code) {
    const std::string body = nlohmann::json{{"code", code}}.dump();
    std::string one = "POST /v1/pairings/resolve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string all;
    for (int i = 0; i < 96; ++i) all += one;
    return all;
}

// Connections of one cheap kind that a hostile client keeps open from many addresses, opening a
// new one for each the service closes:
// - silent: connected, nothing sent;
// - a header, or a create's body, trickled a byte a second;
// - a reader that never reads: lookups whose answers fill the service's buffers, none of them read
//   (a new connection once the service is done with it, or after a while in any case);
// - creates and failed lookups back to back, each answer read, filling the invitations it may hold
//   and re-creating as places free;
// - churn: connections opened and closed at once, 2,000 a second (each one left in TIME_WAIT).
class Adversary {
public:
    enum class Kind { Silent, HeaderTrickled, BodyTrickled, NeverReads, Creates, Churn };

    Adversary(const td_test::RendezvousProgram& service, Kind kind, std::vector<std::string> sources, std::size_t count,
              std::string unread = {})
        : service_(service), kind_(kind), sources_(std::move(sources)), unread_(std::move(unread)) {
        if (kind_ != Kind::Churn)
            for (std::size_t i = 0; i < count; ++i) conns_.push_back(open(i));
        thread_ = std::thread([this] { run(); });
    }
    ~Adversary() {
        stop_ = true;
        thread_.join();
    }
    std::size_t reopened() const { return reopened_; }
    // Invitations the service gave it.
    std::size_t created() const { return created_; }

private:
    struct Conn {
        asio::io_context io;
        ssl::context tls{ssl::context::tls_client};
        std::unique_ptr<ssl::stream<tcp::socket>> stream;
        boost::beast::flat_buffer buf;
        std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
        bool alive = false;
    };

    std::unique_ptr<Conn> open(std::size_t i) {
        auto c = std::make_unique<Conn>();
        c->stream = std::make_unique<ssl::stream<tcp::socket>>(c->io, c->tls);
        boost::system::error_code ec;
        const auto source = asio::ip::make_address(sources_[i % sources_.size()]);
        auto& sock = c->stream->next_layer();
        sock.open(source.is_v6() ? tcp::v6() : tcp::v4(), ec);
        // Read nothing, and let the kernel buffer little of it for us.
        if (kind_ == Kind::NeverReads) sock.set_option(asio::socket_base::receive_buffer_size(1024), ec);
        sock.bind(tcp::endpoint(source, 0), ec);
        sock.connect(tcp::endpoint(asio::ip::make_address(service_.host()), service_.port()), ec);
        if (ec) return c;
        if (kind_ != Kind::Silent) {
            c->stream->handshake(ssl::stream_base::client, ec);
            if (ec) return c;
            std::string head;
            if (kind_ == Kind::HeaderTrickled) head = "POST /v1/pairings HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            if (kind_ == Kind::BodyTrickled) head = "POST /v1/pairings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16000\r\n\r\n{";
            if (kind_ == Kind::NeverReads) head = unread_;
            if (!head.empty()) asio::write(*c->stream, asio::buffer(head), ec);
            if (ec) return c;
        }
        c->alive = true;
        return c;
    }

    // Ended by the service (its FIN or its reset arrived), whatever is left unread.
    static bool closed(Conn& c) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(c.stream->next_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
        return info.tcpi_state != TCP_ESTABLISHED;
    }

    // One create or one lookup of an unknown code, and its answer; false when the connection failed.
    bool ask(Conn& c, bool create) {
        const auto n = ++asked_;
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, create ? "/v1/pairings" : "/v1/pairings/resolve", 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.body() = create ? kCreate : R"({"code":"GUESS)" + std::to_string(n) + "\"}";
        req.prepare_payload();
        boost::system::error_code ec;
        bhttp::write(*c.stream, req, ec);
        Reply res;
        if (!ec) bhttp::read(*c.stream, c.buf, res, ec);
        if (!ec && create && res.result_int() == 201) ++created_;
        return !ec;
    }

    // At 2,000 a second at most: a churn that fell behind (a loaded machine) goes on from now rather
    // than catching up at once, so it never floods the service faster than its pace.
    void churn() {
        const auto tick = std::chrono::microseconds(1'000'000 * sources_.size() / 2000);
        for (auto next = std::chrono::steady_clock::now(); !stop_; next = std::max(next + tick, std::chrono::steady_clock::now())) {
            for (const auto& from : sources_) {
                const int fd = connect_raw(from, service_.host(), service_.port());
                if (fd >= 0) ::close(fd);
                ++reopened_;
            }
            std::this_thread::sleep_until(next);
        }
    }

    void run() {
        if (kind_ == Kind::Churn) return churn();
        auto next_byte = std::chrono::steady_clock::now() + 1s;
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            const bool send_now = now >= next_byte;
            if (send_now) next_byte += 1s;
            for (std::size_t i = 0; i < conns_.size() && !stop_; ++i) {
                auto& c = *conns_[i];
                bool dead = !c.alive || closed(c) || (kind_ == Kind::NeverReads && now - c.opened > 6s);
                if (!dead && send_now && (kind_ == Kind::HeaderTrickled || kind_ == Kind::BodyTrickled)) {
                    boost::system::error_code ec;
                    asio::write(*c.stream, asio::buffer(std::string(kind_ == Kind::HeaderTrickled ? "X" : " ")), ec);
                    dead = static_cast<bool>(ec);
                }
                if (!dead && kind_ == Kind::Creates) dead = !ask(c, true) || !ask(c, false);
                if (dead) {
                    conns_[i] = open(i);
                    ++reopened_;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    const td_test::RendezvousProgram& service_;
    Kind kind_;
    std::vector<std::string> sources_;
    std::string unread_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::size_t asked_ = 0;
    std::atomic<std::size_t> created_{0};
    std::thread thread_;
};

// The ip(8) program, by its path (children are started without a search of PATH).
std::string ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return "ip";
}

// A network of the test's own on which the service sees IPv6 clients as off-link: the service runs
// in a network namespace made here, reached over a veth pair whose far end routes the test's /48s
// through this end. The clients' addresses sit on this end; deleting the namespace removes the
// pair and them.
class OffLinkNetwork {
public:
    OffLinkNetwork() {
        const auto pid = static_cast<unsigned>(::getpid());
        char base[32];
        std::snprintf(base, sizeof base, "fd7e:%x:", pid & 0xffff);
        base_ = base;
        ns_ = "tdrv" + std::to_string(pid);
        here_ = ns_ + "h";
        const std::string there = ns_ + "s";
        const std::string cmds[] = {
            "ip netns add " + ns_,
            "ip link add " + here_ + " type veth peer name " + there + " netns " + ns_,
            "ip -6 addr add " + gateway() + "/64 dev " + here_ + " nodad",
            "ip link set " + here_ + " up",
            "ip -n " + ns_ + " link set lo up",
            "ip -n " + ns_ + " -6 addr add " + service_ip() + "/64 dev " + there + " nodad",
            "ip -n " + ns_ + " link set " + there + " up",
            "ip -n " + ns_ + " -6 route add " + base_ + ":/32 via " + gateway(),
        };
        ok_ = true;
        for (const auto& c : cmds) {
            ok_ = std::system((c + " 2>/dev/null").c_str()) == 0;
            if (!ok_) return;
        }
    }
    ~OffLinkNetwork() { (void)std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str()); }
    OffLinkNetwork(const OffLinkNetwork&) = delete;
    OffLinkNetwork& operator=(const OffLinkNetwork&) = delete;

    bool ok() const { return ok_; }
    // Starts the service there, listening on its end of the pair.
    std::unique_ptr<td_test::RendezvousProgram> start_service() const {
        return std::make_unique<td_test::RendezvousProgram>(std::vector<std::string>{"--listen", "[" + service_ip() + "]:0"},
                                                            std::map<std::string, std::optional<std::string>>{},
                                                            std::vector<std::string>{ip_tool(), "netns", "exec", ns_});
    }
    // "fd7e:<pid>:<site>:<net>::1": a host of /64 `net` of /48 `site`, given to this end.
    std::string host(unsigned site, unsigned net) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%x:%x::1", base_.c_str(), site, net);
        const std::string cmd = "ip -6 addr add " + std::string(text) + "/128 dev " + here_ + " nodad 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) ok_ = false;
        return text;
    }

private:
    std::string gateway() const { return base_ + "ff::1"; }
    std::string service_ip() const { return base_ + "ff::2"; }

    std::string base_, ns_, here_;
    bool ok_ = false;
};

// At the program's default limits, each adversary at full force: sixteen addresses holding their
// whole share of connections (more than the places and the reserve together), a churn of
// connections with the TCP table full of closed ones, or 128 /64s of one /56 that the service
// sees as off-link, which as sources of their own would take every invitation. While each lasts, a genuine
// sponsor creates, a joiner resolves and the sponsor consumes, each within a second of the pace the
// same steps keep without the adversary, every time (more on a loaded machine, never as long as a
// deadline of the service's), and the service's memory stays bounded.
TEST(RendezvousProgram, StrangersHoldingPlacesDoNotKeepAGenuineSponsorAndJoinerOut) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 4096) GTEST_SKIP() << "this process may not open 4096 descriptors";
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    const std::size_t share = tdlib::http::ServerLimits{}.max_connections_per_source;
    std::vector<std::string> sixteen;
    for (int i = 10; i < 26; ++i) sixteen.push_back("127.0.7." + std::to_string(i));
    using Kind = Adversary::Kind;
    struct Row {
        const char* name;
        Kind kind;
        bool off_link_v6;  // from 128 /64s of one /48, four connections each; else sixteen addresses at full share
    } rows[] = {
        {"silent", Kind::Silent, false},
        {"a header trickled", Kind::HeaderTrickled, false},
        {"a body trickled", Kind::BodyTrickled, false},
        {"a reader that never reads", Kind::NeverReads, false},
        {"connect/close churn", Kind::Churn, false},
        {"128 /64s of one /48 (half a /56) creating and failing lookups", Kind::Creates, true},
    };

    auto service = std::make_unique<td_test::RendezvousProgram>();
    std::unique_ptr<OffLinkNetwork> net;
    std::string sponsor_ip = "127.0.0.2", joiner_ip = "127.0.0.3";
    std::vector<std::string> sources = sixteen;
    std::size_t count = sixteen.size() * share;
    double start = td_test::status_mib(service->process().pid(), "VmRSS");
    std::string not_run;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.off_link_v6 && !net) {
            net = std::make_unique<OffLinkNetwork>();
            std::vector<std::string> hosts;
            for (unsigned n = 0; n < 128 && net->ok(); ++n) hosts.push_back(net->host(1, n));
            const std::string sponsor = net->host(2, 0), joiner = net->host(3, 0);
            if (net->ok()) {
                sources = std::move(hosts);
                sponsor_ip = sponsor;
                joiner_ip = joiner;
                service = net->start_service();
                ASSERT_FALSE(service->ca_file().empty()) << service->process().out_so_far();
                count = sources.size() * 4;
                start = td_test::status_mib(service->process().pid(), "VmRSS");
            }
        }
        // As the other namespace tests, a row that cannot run here is skipped and said; the
        // others run.
        if (row.off_link_v6 && !net->ok()) {
            not_run += std::string(not_run.empty() ? "" : "; ") + row.name;
            continue;
        }
        std::string unread;
        if (row.kind == Kind::NeverReads) {
            nlohmann::json create = nlohmann::json::parse(kCreate);
            create["sponsorTicket"] = std::string(8000, 't');
            TlsClient owner(*service, "127.0.0.4");
            auto created = owner.post("/v1/pairings", create.dump());
            ASSERT_EQ(created.result_int(), 201u) << created.body();
            unread = unread_lookups(nlohmann::json::parse(created.body())["code"]);
        }
        if (row.kind == Kind::Churn) {
            ASSERT_TRUE(fill_time_wait(sixteen, 80'000)) << "the TCP table did not fill";
        }
        // One genuine round: a create, a lookup and a consume, each step's time told to `took`.
        const auto genuine_round = [&](const std::function<void(const char*, std::chrono::nanoseconds)>& took) {
            auto t0 = std::chrono::steady_clock::now();
            const auto step_done = [&](const char* step) {
                const auto now = std::chrono::steady_clock::now();
                took(step, now - t0);
                t0 = now;
            };
            TlsClient sponsor(*service, sponsor_ip);
            auto created = sponsor.post("/v1/pairings", kCreate);
            ASSERT_EQ(created.result_int(), 201u) << created.body();
            step_done("create");
            const std::string lookup = nlohmann::json{{"code", nlohmann::json::parse(created.body())["code"]}}.dump();
            TlsClient joiner(*service, joiner_ip);
            EXPECT_EQ(joiner.post("/v1/pairings/resolve", lookup).result_int(), 200u);
            step_done("resolve");
            EXPECT_EQ(sponsor.post("/v1/pairings/consume", lookup).result_int(), 204u);
            step_done("consume");
        };
        // The same pair's pace right now without the adversary (the TCP table as full as it will
        // be): what this machine gives a genuine step, however busy it is.
        std::chrono::nanoseconds unattacked{0};
        for (int i = 0; i < 4; ++i) {
            genuine_round([&](const char*, std::chrono::nanoseconds took) { unattacked = std::max(unattacked, took); });
            std::this_thread::sleep_for(250ms);
        }
        if (::testing::Test::HasFatalFailure()) return;
        // A step under attack takes a second at most beyond that: on a quiet machine the promised
        // second, on a loaded one stretched as the load stretches any step (at most 2.5 s). A fault
        // holds the pair for one of the service's deadlines (3 s at the least) beyond its pace, or
        // for good: over the bar however busy the machine is.
        const auto bar = unattacked + td_test::budget_under_load(1s);
        const double before = td_test::status_mib(service->process().pid(), "VmRSS");
        Adversary adversary(*service, row.kind, sources, count, unread);
        const auto until = std::chrono::steady_clock::now() + 5s;
        int rounds = 0;
        std::chrono::nanoseconds slowest{0};
        while (std::chrono::steady_clock::now() < until) {
            try {
                genuine_round([&](const char* step, std::chrono::nanoseconds took) {
                    slowest = std::max(slowest, took);
                    EXPECT_LT(took, bar) << step << ": " << std::chrono::duration<double>(took).count() << " s, "
                                         << std::chrono::duration<double>(unattacked).count() << " s without the adversary";
                });
            } catch (const std::exception& e) {
                ADD_FAILURE() << "round " << rounds << ": " << e.what();
            }
            ++rounds;
            // A genuine pair's pace: each of its connections takes a stranger's place, within its
            // source's rate.
            std::this_thread::sleep_for(250ms);
        }
        const double now = td_test::status_mib(service->process().pid(), "VmRSS");
        // Each adversary's own growth: what earlier rows left in the allocator's free lists is not
        // held by this one.
        if (td_test::kResidentSizeIsOurs) {
            EXPECT_LT(now - before, 64.0) << row.name;
        }
        // Counted by their /56 (the half of it they hold), they get that share of invitations.
        if (row.kind == Kind::Creates) {
            EXPECT_LE(adversary.created(), td_rendezvous::Limits{}.max_invitations_per_56);
        }
        std::printf("%s: %d genuine rounds, slowest step %.3f s (%.3f s without the adversary), %zu hostile connections "
                    "reopened, %zu invitations, %ld in TIME_WAIT, resident +%.1f MiB (+%.1f before it)\n",
                    row.name, rounds, std::chrono::duration<double>(slowest).count(),
                    std::chrono::duration<double>(unattacked).count(), adversary.reopened(), adversary.created(),
                    time_wait_sockets(), now - start, before - start);
    }
    if (!not_run.empty()) {
        GTEST_SKIP() << "cannot make a network namespace with IPv6 addresses here; the other rows ran, not: " << not_run;
    }
}
}  // namespace

}  // namespace tests_rendezvous_strangers

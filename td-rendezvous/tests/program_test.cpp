// The program as users run it: HTTPS with the certificate it makes at start, the routes over the
// wire, the limits a client meets on the connection, and a clean stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "td_test/proc_status.hpp"
#include "td_test/rendezvous_program.hpp"
#include "td_test/temp_dir.hpp"

namespace tests_program_test {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Reply = bhttp::response<bhttp::string_body>;
using namespace std::chrono_literals;

// One TLS connection to the service from `from` (a loopback address), trusting only its CA.
class TlsClient {
public:
    TlsClient(const td_test::RendezvousProgram& service, const std::string& from = "127.0.0.1")
        : tls_(ssl::context::tls_client), stream_(io_, tls_) {
        tls_.load_verify_file(service.ca_file().string());
        stream_.set_verify_mode(ssl::verify_peer);
        stream_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        auto& sock = stream_.next_layer();
        sock.open(tcp::v4());
        sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()));
        stream_.handshake(ssl::stream_base::client);
    }
    Reply post(const std::string& path, std::string body) {
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, path, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.set(bhttp::field::content_type, "application/json");
        req.body() = std::move(body);
        req.prepare_payload();
        bhttp::write(stream_, req);
        Reply res;
        bhttp::read(stream_, buf_, res);
        return res;
    }
    ssl::stream<tcp::socket>& stream() { return stream_; }
    // Reads until the service ends the connection; true when it did (rather than sending bytes).
    bool closed_by_service() {
        char c;
        boost::system::error_code ec;
        const auto n = stream_.read_some(asio::buffer(&c, 1), ec);
        return n == 0 && ec;
    }

private:
    asio::io_context io_;
    ssl::context tls_;
    ssl::stream<tcp::socket> stream_;
    boost::beast::flat_buffer buf_;
};

const std::string kCreate =
    R"({"sponsorDeviceId":"dev-a","sponsorDeviceName":"A","sponsorEndpointId":"ab","sponsorTicket":"{\"id\":\"ab\",\"addrs\":[]}"})";

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(RendezvousProgram, ServesPairingsOverTlsWithAGeneratedCaKeptPrivateAndRemovedAtStop) {
    td_test::RendezvousProgram service;
    ASSERT_FALSE(service.ca_file().empty()) << service.process().out_so_far();
    const auto dir = service.ca_file().parent_path();
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(mode_of(f.path()), 0600u) << f.path();
        EXPECT_EQ(f.path().extension(), ".pem");  // certificates only: no key is written
    }

    TlsClient c(service);
    auto created = c.post("/v1/pairings", kCreate);
    ASSERT_EQ(created.result_int(), 201u) << created.body();
    const std::string code = nlohmann::json::parse(created.body())["code"];
    const std::string lookup = nlohmann::json{{"code", code}}.dump();
    auto resolved = c.post("/v1/pairings/resolve", lookup);
    EXPECT_EQ(resolved.result_int(), 200u);
    EXPECT_EQ(resolved.body(), R"({"sponsorTicket":"{\"id\":\"ab\",\"addrs\":[]}"})");
    EXPECT_EQ(resolved[bhttp::field::content_type], "application/json");
    EXPECT_EQ(c.post("/v1/pairings/consume", lookup).result_int(), 204u);
    EXPECT_EQ(c.post("/v1/pairings/resolve", lookup).result_int(), 410u);

    const auto stopped = service.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RendezvousProgram, UnknownCodeLookupsBeyondTheLimitAreRefusedForThatClientAddressOnly) {
    td_test::RendezvousProgram service;
    TlsClient sponsor(service, "127.0.0.3");
    const std::string code = nlohmann::json::parse(sponsor.post("/v1/pairings", kCreate).body())["code"];

    TlsClient guesser(service, "127.0.0.1");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(guesser.post("/v1/pairings/resolve", R"({"code":"GUESS)" + std::to_string(i) + "\"}").result_int(), 404u);
    auto refused = guesser.post("/v1/pairings/resolve", nlohmann::json{{"code", code}}.dump());
    EXPECT_EQ(refused.result_int(), 429u);
    EXPECT_EQ(refused.body(), R"({"error":{"code":"too_many_failed_lookups"}})");

    TlsClient other(service, "127.0.0.2");
    EXPECT_EQ(other.post("/v1/pairings/resolve", nlohmann::json{{"code", code}}.dump()).result_int(), 200u);
}

TEST(RendezvousProgram, ABodyOverTheCapIsRefusedAndASlowClientIsClosed) {
    td_test::RendezvousProgram service;
    {
        TlsClient c(service);
        auto big = c.post("/v1/pairings", std::string(16 * 1024 + 1, ' '));
        EXPECT_EQ(big.result_int(), 413u);
        EXPECT_EQ(big.body(), R"({"error":{"code":"body_too_large"}})");
    }
    {
        // Half a request header, then nothing: the service ends the connection at its deadline.
        TlsClient c(service);
        asio::write(c.stream(), asio::buffer(std::string("POST /v1/pairings HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
        EXPECT_TRUE(c.closed_by_service());
    }
    {
        // A TLS handshake that never comes is cut off too.
        asio::io_context io;
        tcp::socket raw(io);
        raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()));
        char b;
        boost::system::error_code ec;
        EXPECT_EQ(raw.read_some(asio::buffer(&b, 1), ec), 0u);
        EXPECT_TRUE(ec);
    }
}


// Hostile clients of the test's own at the service's default limits: one address creating
// without end, then sixty addresses guessing codes; a genuine sponsor and joiner are still served.
TEST(RendezvousProgram, ManyCreatesFromOneAddressLeaveRoomForEveryoneElse) {
    td_test::RendezvousProgram service;
    TlsClient hog(service, "127.0.0.5");
    std::vector<std::string> codes;
    unsigned refused = 0;
    for (int i = 0; i < 4100; ++i) {
        auto r = hog.post("/v1/pairings", kCreate);
        if (r.result_int() == 201) codes.push_back(nlohmann::json::parse(r.body())["code"]);
        else if (r.result_int() == 429 && r.body() == R"({"error":{"code":"too_many_open_invitations"}})") ++refused;
    }
    EXPECT_EQ(codes.size(), 32u);
    EXPECT_EQ(refused, 4100u - 32u);

    TlsClient sponsor(service, "127.0.0.6");
    EXPECT_EQ(sponsor.post("/v1/pairings", kCreate).result_int(), 201u);
    // An invitation used up frees its place.
    EXPECT_EQ(hog.post("/v1/pairings/consume", nlohmann::json{{"code", codes[0]}}.dump()).result_int(), 204u);
    EXPECT_EQ(hog.post("/v1/pairings", kCreate).result_int(), 201u);
    EXPECT_EQ(hog.post("/v1/pairings", kCreate).result_int(), 429u);
}

TEST(RendezvousProgram, SixtyAddressesGuessingDoNotShutOutAGenuineJoiner) {
    td_test::RendezvousProgram service;
    TlsClient sponsor(service, "127.0.0.3");
    const std::string code = nlohmann::json::parse(sponsor.post("/v1/pairings", kCreate).body())["code"];
    const std::string lookup = nlohmann::json{{"code", code}}.dump();

    for (int a = 1; a <= 60; ++a) {
        TlsClient guesser(service, "127.0.4." + std::to_string(a));
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(guesser.post("/v1/pairings/resolve", R"({"code":"GUESS)" + std::to_string(i) + "\"}").result_int(), 404u);
        EXPECT_EQ(guesser.post("/v1/pairings/resolve", lookup).result_int(), 429u);
    }
    // Six hundred failures in the minute: a source failing now is refused at once...
    TlsClient late(service, "127.0.4.100");
    EXPECT_EQ(late.post("/v1/pairings/resolve", R"({"code":"GUESSLATE"})").result_int(), 404u);
    auto refused = late.post("/v1/pairings/resolve", lookup);
    EXPECT_EQ(refused.result_int(), 503u);
    EXPECT_EQ(refused.body(), R"({"error":{"code":"busy"}})");
    // ...while a joiner that has not failed resolves the real code.
    TlsClient joiner(service, "127.0.5.1");
    auto resolved = joiner.post("/v1/pairings/resolve", lookup);
    EXPECT_EQ(resolved.result_int(), 200u) << resolved.body();
}

// Connections of one cheap kind that a hostile client keeps open from many loopback addresses,
// opening a new one for each the service closes, and sending a byte a second on each.
class Adversary {
public:
    enum class Kind { Silent, HeaderTrickled, BodyTrickled };

    Adversary(const td_test::RendezvousProgram& service, Kind kind, std::vector<std::string> sources, std::size_t count)
        : service_(service), kind_(kind), sources_(std::move(sources)) {
        for (std::size_t i = 0; i < count; ++i) conns_.push_back(open(i));
        thread_ = std::thread([this] { run(); });
    }
    ~Adversary() {
        stop_ = true;
        thread_.join();
    }
    std::size_t reopened() const { return reopened_; }

private:
    struct Conn {
        asio::io_context io;
        ssl::context tls{ssl::context::tls_client};
        std::unique_ptr<ssl::stream<tcp::socket>> stream;
        bool alive = false;
    };

    std::unique_ptr<Conn> open(std::size_t i) {
        auto c = std::make_unique<Conn>();
        c->stream = std::make_unique<ssl::stream<tcp::socket>>(c->io, c->tls);
        boost::system::error_code ec;
        auto& sock = c->stream->next_layer();
        sock.open(tcp::v4(), ec);
        sock.bind(tcp::endpoint(asio::ip::make_address(sources_[i % sources_.size()]), 0), ec);
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service_.port()), ec);
        if (ec) return c;
        timeval tv{2, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (kind_ != Kind::Silent) {
            c->stream->handshake(ssl::stream_base::client, ec);
            if (ec) return c;
            const std::string head = kind_ == Kind::HeaderTrickled
                                         ? "POST /v1/pairings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         : "POST /v1/pairings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16000\r\n\r\n{";
            asio::write(*c->stream, asio::buffer(head), ec);
            if (ec) return c;
        }
        c->alive = true;
        return c;
    }

    // Closed by the service: the socket reads as ended (or failed) without blocking.
    static bool closed(Conn& c) {
        pollfd p{c.stream->next_layer().native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char b;
        const auto n = ::recv(p.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
        return n <= 0;
    }

    void run() {
        auto next_byte = std::chrono::steady_clock::now() + 1s;
        while (!stop_) {
            const bool send_now = std::chrono::steady_clock::now() >= next_byte;
            if (send_now) next_byte += 1s;
            for (std::size_t i = 0; i < conns_.size() && !stop_; ++i) {
                auto& c = *conns_[i];
                bool dead = !c.alive || closed(c);
                if (!dead && send_now && kind_ != Kind::Silent) {
                    boost::system::error_code ec;
                    asio::write(*c.stream, asio::buffer(std::string(kind_ == Kind::HeaderTrickled ? "X" : " ")), ec);
                    dead = static_cast<bool>(ec);
                }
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
    std::vector<std::unique_ptr<Conn>> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

// At the program's default limits, 576 connections from 16 addresses (more than the places and
// the reserve together) are each silent, trickle a header, or trickle a create's body a byte a
// second. While they last, a genuine sponsor creates, a joiner resolves and the sponsor consumes,
// each within a second every time, and the service's memory stays bounded.
TEST(RendezvousProgram, StrangersHoldingPlacesDoNotKeepAGenuineSponsorAndJoinerOut) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 2048) GTEST_SKIP() << "this process may not open 2048 descriptors";
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    td_test::RendezvousProgram service;
    std::vector<std::string> sixteen;
    for (int i = 10; i < 26; ++i) sixteen.push_back("127.0.7." + std::to_string(i));
    const double start = td_test::status_mib(service.process().pid(), "VmRSS");
    struct Case {
        const char* name;
        Adversary::Kind kind;
    } cases[] = {
        {"silent", Adversary::Kind::Silent},
        {"a header trickled", Adversary::Kind::HeaderTrickled},
        {"a body trickled", Adversary::Kind::BodyTrickled},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Adversary adversary(service, k.kind, sixteen, 576);
        const auto until = std::chrono::steady_clock::now() + 5s;
        int rounds = 0;
        while (std::chrono::steady_clock::now() < until) {
            auto t0 = std::chrono::steady_clock::now();
            auto within_a_second = [&](const char* step) {
                EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << step;
                t0 = std::chrono::steady_clock::now();
            };
            try {
                TlsClient sponsor(service, "127.0.0.2");
                auto created = sponsor.post("/v1/pairings", kCreate);
                ASSERT_EQ(created.result_int(), 201u) << created.body();
                within_a_second("create");
                const std::string lookup = nlohmann::json{{"code", nlohmann::json::parse(created.body())["code"]}}.dump();
                TlsClient joiner(service, "127.0.0.3");
                EXPECT_EQ(joiner.post("/v1/pairings/resolve", lookup).result_int(), 200u);
                within_a_second("resolve");
                EXPECT_EQ(sponsor.post("/v1/pairings/consume", lookup).result_int(), 204u);
                within_a_second("consume");
            } catch (const std::exception& e) {
                ADD_FAILURE() << "round " << rounds << ": " << e.what();
            }
            ++rounds;
            // A genuine pair's pace: each of its connections takes a stranger's place, within its
            // source's rate.
            std::this_thread::sleep_for(250ms);
        }
        const double now = td_test::status_mib(service.process().pid(), "VmRSS");
        if (td_test::kResidentSizeIsOurs) EXPECT_LT(now - start, 64.0);
        std::printf("%s: %d genuine rounds, %zu hostile connections reopened, resident +%.1f MiB\n", k.name, rounds,
                    adversary.reopened(), now - start);
    }
}

TEST(RendezvousProgram, WithAStateDirectoryTheCaOutlivesARestartAndStaysOnDisk) {
    td_test::TempDir tmp;
    const auto dir = tmp.path() / "rendezvous-state";
    std::uint16_t port = 0;
    std::string ca;
    {
        td_test::RendezvousProgram service({"--state-dir", dir.string()});
        ASSERT_EQ(service.ca_file(), dir / "ca.pem") << service.process().out_so_far();
        port = service.port();
        ca = slurp(service.ca_file());
        TlsClient c(service);
        EXPECT_EQ(c.post("/v1/pairings", kCreate).result_int(), 201u);
        EXPECT_EQ(service.stop().exit_code, 0);
    }
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const char* f : {"ca.pem", "ca.key", "server.pem", "server.key"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;

    // The same port and directory: a client that trusts the first CA file is served.
    td_test::RendezvousProgram again({"--listen", "127.0.0.1:" + std::to_string(port), "--state-dir", dir.string()});
    ASSERT_EQ(again.port(), port);
    EXPECT_EQ(slurp(again.ca_file()), ca);
    TlsClient c(again);
    EXPECT_EQ(c.post("/v1/pairings", kCreate).result_int(), 201u);
}

}  // namespace

}  // namespace tests_program_test

// An HTTPS server at its default limits against clients that hold connections without finishing
// a TLS handshake, from one address or from many: a genuine client from another address is served
// within a second every time (more on a loaded machine, never as long as the first-byte wait).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "td_test/time_budget.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/http/http.hpp"

namespace tests_tls_limits_test {

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A self-signed certificate for 127.0.0.1 and its key, in PEM.
struct Identity {
    std::string cert_pem;
    std::string key_pem;
};

Identity make_identity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(x, san, -1);
        X509_EXTENSION_free(san);
    }
    X509_sign(x, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return out;
    };
    Identity id;
    id.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    id.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return id;
}

// The server answering GET /health, at its default limits unless given others.
struct TlsServed {
    tdlib::async::Runtime rt{tdlib::async::Runtime::Options{.worker_threads = 2}};
    tdlib::async::CancellationToken stop;
    std::uint16_t port = 0;
    tdlib::async::JoinHandle<std::expected<void, std::string>> task;

    explicit TlsServed(const Identity& id, tdlib::http::ServerLimits limits = {}) {
        auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        tls->use_certificate_chain(asio::buffer(id.cert_pem));
        tls->use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
        tdlib::http::Router r;
        r.route("GET", "/health", [](tdlib::http::Request&) -> asio::awaitable<tdlib::http::Response> {
            co_return tdlib::http::text_response(200, "ok");
        });
        auto l = rt.block_on(tdlib::http::Listener::bind("127.0.0.1", 0));
        EXPECT_TRUE(l.has_value());
        port = l->port();
        task = rt.spawn(tdlib::http::serve(std::move(*l), std::move(r).into_handler(), stop, limits, std::move(tls)));
    }
    ~TlsServed() {
        stop.cancel();
        (void)rt.block_on(task.join());
    }
};

// A connection from `source` to 127.0.0.1:`port`, or -1.
int connect_from(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr char kHalfHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};

// Holds `count` connections spread over `sources` that never finish a handshake (every other one
// sends the first bytes of a ClientHello), and opens a new one for each the server closes.
class Holder {
public:
    Holder(std::uint16_t port, std::vector<std::string> sources, std::size_t count)
        : port_(port), sources_(std::move(sources)), fds_(count, -1) {
        for (std::size_t i = 0; i < fds_.size(); ++i) open(i);
        thread_ = std::thread([this] { run(); });
    }
    ~Holder() {
        done_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    std::size_t renewed() const { return renewed_; }

private:
    void open(std::size_t i) {
        fds_[i] = connect_from(sources_[i % sources_.size()], port_);
        if (fds_[i] >= 0 && i % 2 == 0) (void)!::send(fds_[i], kHalfHello, sizeof kHalfHello, MSG_NOSIGNAL);
    }
    void run() {
        std::vector<pollfd> p(fds_.size());
        while (!done_) {
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0) open(i);
                p[i] = pollfd{fds_[i], POLLIN, 0};
            }
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (p[i].revents == 0 || fds_[i] < 0) continue;
                char sink[256];
                if (::recv(fds_[i], sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
                ::close(fds_[i]);
                fds_[i] = -1;
                ++renewed_;
            }
        }
    }

    std::uint16_t port_;
    std::vector<std::string> sources_;
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> renewed_{0};
    std::thread thread_;
};

// One HTTPS request from `source` that checks the server's certificate; the answer's status
// line, or the failure. The whole exchange is bounded: a server that stalls it gives "failed".
std::string genuine_request(const Identity& id, std::uint16_t port, const std::string& source) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(id.cert_pem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> s(io, ctx);
    s.next_layer().open(tcp::v4());
    s.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string got, result = "failed: no answer in time";
    auto fail = [&](const boost::system::error_code& ec) { result = "failed: " + ec.message(); };
    s.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](auto ec) {
        if (ec) return fail(ec);
        s.async_handshake(asio::ssl::stream_base::client, [&](auto ec) {
            if (ec) return fail(ec);
            asio::async_write(s, asio::buffer(req), [&](auto ec, std::size_t) {
                if (ec) return fail(ec);
                // Read to the end; a close without TLS shutdown still leaves the answer in `got`.
                asio::async_read(s, asio::dynamic_buffer(got), [&](auto, std::size_t) { result = got.substr(0, got.find("\r\n")); });
            });
        });
    });
    io.run_for(td_test::budget(5s));
    return result;
}

TEST(HttpsServerLimits, SilentAndHalfHandshakesDoNotKeepAGenuineClientOut) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 2048) GTEST_SKIP() << "this process may not open 2048 descriptors";
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    const auto id = make_identity();
    TlsServed served(id);
    struct Case {
        const char* name;
        std::vector<std::string> sources;
    } cases[] = {
        // Past the per-source cap: its newcomers are refused at once.
        {"one address", {"127.0.0.1"}},
        // Past the cap and its overflow places together, from addresses under the per-source cap: the
        // oldest handshakes make room.
        {"twenty addresses", [] {
             std::vector<std::string> v;
             for (int i = 10; i < 30; ++i) v.push_back("127.0.0." + std::to_string(i));
             return v;
         }()},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Holder holder(served.port, k.sources, 600);
        // Over some seconds: past the first-byte wait of the silent ones, whose places renew.
        const auto until = std::chrono::steady_clock::now() + 4s;
        int rounds = 0;
        while (std::chrono::steady_clock::now() < until) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(genuine_request(id, served.port, "127.0.0.2"), "HTTP/1.1 200 OK");
            const auto took = std::chrono::steady_clock::now() - t0;
            EXPECT_LT(took, td_test::budget_under_load(1s)) << std::chrono::duration<double>(took).count() << " s";
            ++rounds;
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_GT(holder.renewed(), 0u);
        std::printf("%s: %d genuine requests, %zu held connections renewed\n", k.name, rounds, holder.renewed());
    }
}


// At the cap the connection that has waited longest in its handshake is closed for a newcomer
// there and then, whether it sent nothing or half a ClientHello, not left to its deadlines.
TEST(HttpsServerLimits, AtTheCapTheOldestUnfinishedHandshakeIsClosedForANewcomer) {
    const auto id = make_identity();
    tdlib::http::ServerLimits l;
    l.max_connections = 3;
    l.overflow_connections = 0;
    // Deadlines far off: here only making room closes a connection.
    l.header_timeout = 120s;
    l.handshake_first_byte_timeout = 120s;
    for (const bool half_hello : {false, true}) {
        SCOPED_TRACE(half_hello ? "half a ClientHello" : "silent");
        TlsServed served(id, l);
        std::vector<int> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(connect_from("127.0.0.1", served.port));
            ASSERT_GE(held.back(), 0);
            if (half_hello) (void)!::send(held.back(), kHalfHello, sizeof kHalfHello, MSG_NOSIGNAL);
        }
        EXPECT_EQ(genuine_request(id, served.port, "127.0.0.2"), "HTTP/1.1 200 OK");
        // Ends well within the bound, which only keeps a failure from hanging the test.
        pollfd p{held.front(), POLLIN, 0};
        char b;
        EXPECT_TRUE(::poll(&p, 1, 20'000) == 1 && ::recv(held.front(), &b, 1, MSG_DONTWAIT) <= 0);
        for (int fd : held) ::close(fd);
    }
}

}  // namespace

}  // namespace tests_tls_limits_test

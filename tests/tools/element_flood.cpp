// Test-support program (not installed): an adversary that sends one element of a request's grammar
// without end on several connections at once, run as whichever user the test starts it as.
//
//   element_flood <port> <connections> <bytes each> <head hex> <filler hex> [<proving request hex> | -] [<CA file>]
//
// Each connection (over TLS, trusting only the CA file, when one is given) first sends the
// proving request, if any, and reads its answer; then all send `head` and `filler` repeated, up
// to `bytes each`, until answered or closed. Prints one line a connection:
//   "proof <status>" for the proving request, then "end <status> <bytes sent> <ms to the end> <closed>"
// where status 0 is no answer, and the end is the answer, the close, or 15 s without either.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The status of the first answer in `got`, 0 while its status line is incomplete.
unsigned status_of(const std::string& got) {
    if (got.size() < 12 || got.compare(0, 5, "HTTP/") != 0) return 0;
    return static_cast<unsigned>(std::atoi(got.c_str() + 9));
}

// One connection, plain or TLS; reads and writes never block once `nonblocking` was called.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;

    // Bytes written, 0 when it would block, -1 once broken.
    long write_some(const char* p, std::size_t n) {
        if (!ssl) {
            const auto w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w >= 0) return w;
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        }
        const int w = SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
        if (w > 0) return w;
        const int e = SSL_get_error(ssl, w);
        return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
    }
    // Bytes read into `out`, 0 when none are there, -1 at the end or a failure.
    long read_some(std::string& out) {
        char buf[4096];
        if (!ssl) {
            const auto r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) out.append(buf, static_cast<std::size_t>(r));
            if (r > 0) return r;
            return r < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
        }
        const int r = SSL_read(ssl, buf, sizeof buf);
        if (r > 0) {
            out.append(buf, static_cast<std::size_t>(r));
            return r;
        }
        const int e = SSL_get_error(ssl, r);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
};

Conn dial(std::uint16_t port, SSL_CTX* tls) {
    Conn c;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        std::exit(2);
    }
    if (tls) {
        c.ssl = SSL_new(tls);
        SSL_set_fd(c.ssl, c.fd);
        SSL_set_tlsext_host_name(c.ssl, "127.0.0.1");
        if (SSL_connect(c.ssl) != 1) {
            ERR_print_errors_fp(stderr);
            std::exit(2);
        }
        SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    return c;
}

// Sends the proving request and reads its whole answer (a Content-Length body); its status.
unsigned prove(Conn& c, const std::string& request) {
    std::size_t off = 0;
    std::string got;
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
        pollfd p{c.fd, static_cast<short>(POLLIN | (off < request.size() ? POLLOUT : 0)), 0};
        (void)::poll(&p, 1, 100);
        if (off < request.size()) {
            const auto w = c.write_some(request.data() + off, request.size() - off);
            if (w < 0) return 0;
            off += static_cast<std::size_t>(w);
        }
        if (c.read_some(got) < 0) return 0;
        const auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        if (const auto at = got.find("ontent-Length: "); at != std::string::npos && at < end) length = std::stoul(got.substr(at + 15));
        if (got.size() >= end + 4 + length) return status_of(got);
    }
    return 0;
}

struct Outcome {
    unsigned status = 0;
    std::size_t sent = 0;
    long long ms = 0;
    bool closed = false;
};

// Sends the element until answered or closed, or `total` sent; then waits for the answer or the
// close, the whole within 15 s.
Outcome flood(Conn& c, const std::string& head, const std::string& filler, std::size_t total) {
    std::string block = head;
    while (block.size() < 64 * 1024) block += filler;
    std::string fill;
    while (fill.size() < 64 * 1024) fill += filler;
    const std::string* out = &block;
    std::size_t off = 0;
    std::string got;
    Outcome o;
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::seconds(15);
    while (!o.closed && status_of(got) == 0 && Clock::now() < until) {
        const bool sending = o.sent < total;
        pollfd p{c.fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        (void)::poll(&p, 1, 100);
        if (c.read_some(got) < 0) o.closed = true;
        if (!sending || o.closed) continue;
        const auto n = std::min(out->size() - off, total - o.sent);
        const auto w = c.write_some(out->data() + off, n);
        if (w < 0) {
            // Broken while sending: what the server answered before is read all the same.
            while (c.read_some(got) > 0) {
            }
            o.closed = true;
            continue;
        }
        o.sent += static_cast<std::size_t>(w);
        off += static_cast<std::size_t>(w);
        if (off == out->size()) {
            out = &fill;
            off = 0;
        }
    }
    o.status = status_of(got);
    o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // A TLS write to a connection the server closed fails instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 6) {
        std::fprintf(stderr, "usage: element_flood <port> <connections> <bytes each> <head hex> <filler hex> [<proof hex>|-] [<CA file>]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int count = std::atoi(argv[2]);
    const std::size_t total = std::stoull(argv[3]);
    const std::string head = from_hex(argv[4]);
    const std::string filler = from_hex(argv[5]);
    const std::string proof = argc > 6 && std::string(argv[6]) != "-" ? from_hex(argv[6]) : std::string();
    SSL_CTX* tls = nullptr;
    if (argc > 7) {
        tls = SSL_CTX_new(TLS_client_method());
        if (SSL_CTX_load_verify_locations(tls, argv[7], nullptr) != 1) {
            ERR_print_errors_fp(stderr);
            return 2;
        }
        SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    }
    std::vector<Conn> conns;
    for (int i = 0; i < count; ++i) conns.push_back(dial(port, tls));
    for (auto& c : conns)
        if (!proof.empty()) std::printf("proof %u\n", prove(c, proof));
    std::vector<Outcome> outcomes(conns.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < conns.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = flood(conns[i], head, filler, total); });
    for (auto& t : threads) t.join();
    for (const auto& o : outcomes) std::printf("end %u %zu %lld %d\n", o.status, o.sent, o.ms, o.closed ? 1 : 0);
    std::fflush(stdout);
    for (auto& c : conns) {
        if (c.ssl) SSL_free(c.ssl);
        ::close(c.fd);
    }
    if (tls) SSL_CTX_free(tls);
    return 0;
}

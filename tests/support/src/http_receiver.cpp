/*
 * A loopback HTTP server for tests that records requests and answers them with one fixed status. A
 * single thread accepts connections and serves them one after another, so a second client waits
 * until the first connection ends. Parsed requests go into a list under a mutex, and a condition
 * variable wakes a test that waits for a number of them.
 */
#include "td_test/http_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace td_test {

// Binds to port 0, so the kernel picks a free port, and getsockname() reads it back. The socket
// listens before the constructor returns, so a client can connect at once. A failed socket() gives
// -1, which makes bind() fail and ends in the same exception.
HttpReceiver::HttpReceiver(int status) : status_(status) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("HttpReceiver: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// Shutting the socket down wakes the poll in serve(), but it is closed only after the join, so the
// thread cannot meet a reused descriptor. A connection being served is not interrupted: the join
// waits until its peer closes or stays silent for 5 seconds.
HttpReceiver::~HttpReceiver() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

void HttpReceiver::serve() {
    while (true) {
        // Wakes at least every 100 ms while idle to look at `stop_`.
        pollfd p{listen_fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
        }
        if (r <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void HttpReceiver::handle(int fd) {
    // Serves requests on one connection until the peer closes it.
    std::string buf;
    char tmp[65536];
    // Appends what has arrived to `buf`; false after 5 seconds of silence, at the end of the
    // stream or on an error, and each of these ends the connection.
    auto fill = [&]() -> bool {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    };
    while (true) {
        std::size_t head_end;
        // The head may come in several pieces, or already lie in `buf` behind the previous
        // request.
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return;
        }
        HttpRequest req;
        std::string head = buf.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        // For "POST /hook HTTP/1.1" the spaces are at 4 and 10, so the method is 4 characters long
        // and the target is the 5 from position 5.
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.find(' ', sp1 + 1);
        req.method = request_line.substr(0, sp1);
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // Names are stored in lower case, which the "content-length" lookup below relies
                // on. A repeated name keeps its last value.
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.headers[name] = value;
            }
            // After the last line this lies past the end, which ends the loop.
            pos = e + 2;
        }
        std::size_t length = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
        // Drops the head and its 4-byte blank line. What remains is the start of the body, and
        // perhaps a following request, which stays for the next round.
        buf.erase(0, head_end + 4);
        while (buf.size() < length) {
            if (!fill()) return;
        }
        req.body = buf.substr(0, length);
        buf.erase(0, length);
        {
            // Recorded before the answer is written: a client that has its response can count on
            // the request being in the list.
            std::lock_guard lk(mu_);
            requests_.push_back(std::move(req));
        }
        cv_.notify_all();
        std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n";
        if (::write(fd, resp.data(), resp.size()) < 0) return;
    }
}

// Returns a copy of what has arrived, fewer than `n` when the time runs out, so callers check the
// size.
std::vector<HttpRequest> HttpReceiver::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
    return requests_;
}

std::vector<HttpRequest> HttpReceiver::requests() {
    std::lock_guard lk(mu_);
    return requests_;
}

}  // namespace td_test

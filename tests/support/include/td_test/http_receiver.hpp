#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace td_test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// A plain HTTP/1.1 server on 127.0.0.1 that records every request and answers `status`.
class HttpReceiver {
public:
    explicit HttpReceiver(int status = 200);
    ~HttpReceiver();
    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Waits until at least `n` requests arrived; returns all of them so far.
    std::vector<HttpRequest> wait_for(std::size_t n, std::chrono::milliseconds timeout);
    std::vector<HttpRequest> requests();

private:
    void serve();
    void handle(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    int status_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<HttpRequest> requests_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace td_test

#pragma once
// What a connection handed over after a protocol switch carries (shared by the server and the
// protocol layers).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tdlib/http/http.hpp"

namespace tdlib::http {

// How the server ends a switched connection whose place it takes back (its proof ended and a
// newcomer needed the place): the protocol layer says how once it holds the socket. Either side
// may come first; the end runs once, from any thread.
class SwitchedEnd {
public:
    // Runs `end` at once when the end came first.
    void set(std::function<void()> end) {
        std::unique_lock lk(mu_);
        if (!ended_) {
            end_ = std::move(end);
            return;
        }
        lk.unlock();
        if (end) end();
    }
    void end() {
        std::function<void()> f;
        {
            std::lock_guard lk(mu_);
            if (ended_) return;
            ended_ = true;
            f = std::move(end_);
        }
        if (f) f();
    }

private:
    std::mutex mu_;
    std::function<void()> end_;
    bool ended_ = false;
};

struct Upgraded::Impl {
    explicit Impl(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::string leftover;  // read past the request before the switch
    // Held for as long as the connection is open: it counts against the server's connection cap,
    // and keeps watching the end of the proof it was switched under.
    std::shared_ptr<void> slot;
    std::shared_ptr<SwitchedEnd> on_end = std::make_shared<SwitchedEnd>();
};

}  // namespace tdlib::http

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tdlib/curl/request.hpp"

namespace {

using namespace std::chrono_literals;

// A loopback port whose connections the kernel accepts and nobody ever answers.
struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

// A request its caller gives up ends then, not at its time limit, and says why.
TEST(CurlRequest, ACancelledRequestEndsBeforeItsTimeLimit) {
    SilentListener server;
    tdlib::curl::Request request{.url = "http://127.0.0.1:" + std::to_string(server.port) + "/",
                                 .protocols = "http", .timeout = 30s, .proxy = ""};
    int polls = 0;
    request.cancelled = [&] { return ++polls >= 2; };
    auto sent = tdlib::curl::perform(request);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, tdlib::curl::Error::Kind::Cancelled) << sent.error().message;
    EXPECT_GE(polls, 2);
}

}  // namespace

#include "td_test/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <utility>
#include <stdexcept>

namespace td_test {

std::uint16_t profile_api_port(std::string_view profile) {
    // The daemon's rule for a profile other than the three fixed ones: FNV-1a-64 of its bytes.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : profile) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return static_cast<std::uint16_t>(42719 + hash % 22817);
}

bool loopback_port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

namespace {

// The ports the kernel hands out to outgoing connections. Tests that open thousands of
// connections take many of them at once, and one taken between a profile's choice and its
// daemon's bind would leave that daemon without its local API.
std::pair<unsigned, unsigned> ephemeral_ports() {
    unsigned lo = 32768, hi = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned a = 0, b = 0;
        if (std::fscanf(f, "%u %u", &a, &b) == 2 && a <= b) lo = a, hi = b;
        std::fclose(f);
    }
    return {lo, hi};
}

// Claims `port` for this test process until it ends: an exclusive lock on a file named after the
// port, shared by every test process on the machine. A port being free is not enough: two tests
// that start at once could both see it free, and the second daemon, unable to bind, would leave
// its test talking to the first one's API.
// Returns the descriptor that holds the lock, or -1.
int claim_port_for_process(std::uint16_t port) {
    const std::string path = "/tmp/td-test-port-" + std::to_string(port) + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the ephemeral range leaves ports above it: the daemon's API ports are 42719 and up, and
// tests keep out of the range when they can.
bool room_above(std::pair<unsigned, unsigned> ephemeral) { return ephemeral.second < 65535u - 1000u; }

// Claims `port` when it is free, outside the ephemeral range where there is room above it, and not
// claimed by another test process.
bool claim_if_free(std::uint16_t port) {
    const auto ephemeral = ephemeral_ports();
    if (room_above(ephemeral) && port >= ephemeral.first && port <= ephemeral.second) return false;
    const int claim = claim_port_for_process(port);
    if (claim < 0) return false;
    // The claim stays held for the process's lifetime; a port something else holds is let go.
    if (loopback_port_free(port)) return true;
    ::close(claim);
    return false;
}

}  // namespace

std::string free_profile_name() {
    std::random_device rd;
    for (;;) {
        std::string name = "e2e-" + std::to_string(rd() % 1000000);
        if (claim_if_free(profile_api_port(name))) return name;
    }
}

std::uint16_t claim_free_port() {
    std::random_device rd;
    const auto ephemeral = ephemeral_ports();
    const unsigned lowest = room_above(ephemeral) ? ephemeral.second + 1 : 1024;
    for (;;) {
        const auto port = static_cast<std::uint16_t>(lowest + rd() % (65536 - lowest));
        if (claim_if_free(port)) return port;
    }
}

std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}
}  // namespace td_test

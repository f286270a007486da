#include "security/peer_user.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tdlib/log/log.hpp"

namespace td_webserver::security {
namespace {

constexpr const char* kTarget = "td_webserver::security";

struct PeerOwner {
    std::optional<std::uint32_t> uid;
};

// One socket's address in the kernel's diagnostic form; false when the text is not an IP address.
bool fill_address(const std::string& ip, int family, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof(out));
    return ::inet_pton(family, ip.c_str(), out) == 1;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::uint32_t> socket_owner_uid(const tdlib::http::SocketAddress& client, const tdlib::http::SocketAddress& server) {
    const int family = client.ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Not a dump: the kernel looks the one connection up by its address pair, whatever its table holds.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<std::uint8_t>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(client.port);
    request.body.id.idiag_dport = htons(server.port);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!fill_address(client.ip, family, request.body.id.idiag_src) || !fill_address(server.ip, family, request.body.id.idiag_dst))
        return std::nullopt;

    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(request)))
        return std::nullopt;
    // The kernel answers within the send: the reply is queued before sendto returns, so this never waits.
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return msg->idiag_uid;
    }
    return std::nullopt;
}

namespace {

// The uid at the other end of the request's connection, looked up once per connection.
std::optional<std::uint32_t> peer_uid(const tdlib::http::Request& req) {
    if (const auto* known = req.connection->get<PeerOwner>()) return known->uid;
    // One netlink round trip that the kernel answers at once: done here, on the connection's own
    // thread, so lookups never take blocking-pool threads and run at most one per I/O thread.
    std::optional<std::uint32_t> uid;
    if (req.peer && req.local) uid = socket_owner_uid(*req.peer, *req.local);
    req.connection->set(PeerOwner{uid});
    return uid;
}

}  // namespace

bool runs_as_local_user(const api::DaemonApiState& state, const tdlib::http::Request& req) {
    return peer_uid(req) == state.security->local_uid();
}

std::string refusal_source(std::string_view kind, const tdlib::http::Request& req) {
    return std::string(kind) + " " + (req.peer ? req.peer->ip : std::string("unknown"));
}

boost::asio::awaitable<bool> peer_is_same_user(const api::DaemonApiState& state, tdlib::http::Request& req) {
    const auto uid = peer_uid(req);
    if (uid == state.security->local_uid()) co_return true;
    const auto peer_uid = uid ? std::to_string(*uid) : std::string("unknown");
    if (auto passed = state.security->refusal_warnings().admit("other user " + peer_uid))
        TD_WARN(kTarget, "local API request from another user refused", {"peer_uid", peer_uid}, {"path", std::string(req.path())},
                {"suppressed", *passed});
    co_return false;
}

}  // namespace td_webserver::security

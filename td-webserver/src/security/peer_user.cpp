#include "td_webserver/security/peer_user.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "tdlib/async/runtime.hpp"
#include <fstream>
#include <sstream>
#include "tdlib/log/log.hpp"

namespace td_webserver::security {
namespace {

constexpr const char* kTarget = "td_webserver::security";

// "0100007F:1F90": the kernel's form of an IPv4 socket address.
std::optional<std::string> table_form(const tdlib::http::SocketAddress& a) {
    in_addr addr{};
    if (::inet_pton(AF_INET, a.ip.c_str(), &addr) != 1) return std::nullopt;
    return fmt::format("{:08X}:{:04X}", addr.s_addr, a.port);
}

struct PeerOwner {
    std::optional<std::uint32_t> uid;
};

}  // namespace

std::optional<std::uint32_t> socket_owner_uid(const tdlib::http::SocketAddress& client, const tdlib::http::SocketAddress& server) {
    const auto local = table_form(client), remote = table_form(server);
    if (!local || !remote) return std::nullopt;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, l, r, st, queues, timer, retransmits;
        std::uint32_t uid = 0;
        if (!(f >> slot >> l >> r >> st >> queues >> timer >> retransmits >> uid)) continue;
        if (l == *local && r == *remote) return uid;
    }
    return std::nullopt;
}

boost::asio::awaitable<bool> peer_is_same_user(const api::DaemonApiState& state, tdlib::http::Request& req) {
    const std::uint32_t wanted = state.security->local_uid();
    const auto* known = req.connection->get<PeerOwner>();
    std::optional<std::uint32_t> uid;
    if (known) {
        uid = known->uid;
    } else if (req.peer && req.local) {
        auto lookup = [peer = *req.peer, local = *req.local] { return socket_owner_uid(peer, local); };
        auto r = co_await tdlib::async::run_blocking(lookup);
        if (r) uid = *r;
        req.connection->set(PeerOwner{uid});
    } else {
        req.connection->set(PeerOwner{});
    }
    if (uid == wanted) co_return true;
    TD_WARN(kTarget, "local API request from another user refused", {"peer_uid", uid ? std::to_string(*uid) : std::string("unknown")},
            {"path", std::string(req.path())});
    co_return false;
}

}  // namespace td_webserver::security

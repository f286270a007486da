// Cheap adversaries of the test's own against the endpoint's doors, at the default caps, windows
// and deadlines: while each lasts, a member connects and is served by a members-only protocol
// within a second every time, a peer that is no member still gets through the handshake, and
// what the endpoint holds stays small.

#include <functional>
#include <set>
#include <thread>

#include "adversaries.hpp"
#include "p2p_fixture.hpp"
#include "td_test/loopback_prefix.hpp"
#include "td_test/time_budget.hpp"
#include "tdlib/p2p/router.hpp"

namespace tests_admission_matrix_test {

using namespace p2p_test;
using namespace tdlib::p2p;
using asio::awaitable;
using hostile::Kind;

namespace {

// Serves members only: a stranger's connection is closed at once; a member's first stream is
// echoed.
class MembersOnly final : public ProtocolHandler {
public:
    explicit MembersOnly(std::set<EndpointId> members) : members_(std::move(members)) {}
    std::string debug_name() const override { return "MembersOnly"; }
    bool accepts_unidirectional() const override { return false; }
    awaitable<void> accept(Connection conn) override {
        if (!members_.contains(conn.remote_id())) {
            conn.close(1, "not a member");
            co_return;
        }
        co_await echo_first_stream(std::move(conn));
    }

private:
    std::set<EndpointId> members_;
};

struct Row {
    const char* name;
    Kind kind;
    bool v6;  // 8 addresses of the member's own on-link /64, else 16 IPv4 addresses
    // The strangers instead take their full share of the member's own address (a NAT it shares).
    bool members_address = false;
    // Sockets per source when more than the share: each one dropped comes again at once, so
    // the strangers churn the places as fast as the endpoint lets them.
    std::size_t churners = 0;
    // The server has not seen the member before (the strangers are at an address it is new from).
    bool member_is_new = false;
};

TEST(AdmissionMatrix, MembersAndPeersGetInWhileEachAdversaryLasts) {
    hostile::raise_descriptor_limit();
    const Row rows[] = {
        {"silent", Kind::Silent, false},
        {"ClientHello trickled 1 byte / 0.5 s", Kind::TrickledHello, false},
        {"half a ClientHello, then silence", Kind::HalfHello, false},
        {"first frame trickled 1 byte / 0.5 s", Kind::TrickledFirstFrame, false},
        {"a fresh key per connection", Kind::FreshKey, false},
        {"ClientHello trickled from the member's own /64", Kind::TrickledHello, true},
        {"silent, at their full share of the member's own IPv4 address", Kind::Silent, false, true},
        {"ClientHello trickled from the member's own IPv4 address", Kind::TrickledHello, false, true},
        {"silent, churned by 32 sockets at the member's own IPv4 address", Kind::Silent, false, true, 32},
        {"silent, churned by 32 sockets at an address the member is new from", Kind::Silent, false, true, 32, true},
    };
    std::unique_ptr<td_test::LoopbackPrefix> v6;
    const auto rss_before = hostile::resident_bytes();
    std::size_t rss_peak = rss_before;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.v6 && !v6) {
            // 8 sources and one address for the server.
            v6 = std::make_unique<td_test::LoopbackPrefix>(9);
            if (!v6->ok()) {
                ADD_FAILURE() << "cannot give IPv6 addresses to lo here; the /64 row did not run";
                continue;
            }
            ASSERT_TRUE(v6->seen_on_link());
        }
        tdlib::async::Runtime rt({.worker_threads = 2});
        // The member, the peer that is none, the attack and the server each have their own address.
        auto member_cfg = config(9);
        member_cfg.dial_from = "127.0.3.9";
        auto member = Endpoint::bind(rt.executor(), member_cfg).value();
        auto peer_cfg = config(8);
        peer_cfg.dial_from = "127.0.3.8";
        auto peer = Endpoint::bind(rt.executor(), peer_cfg).value();
        auto cfg = config(1);
        const std::string server_ip = row.v6 ? v6->address(9) : "127.0.0.1";
        cfg.bind_ip = server_ip;
        cfg.is_member = [id = member->id()](const EndpointId& r) { return r == id; };
        auto server = Endpoint::bind(rt.executor(), cfg).value();
        auto router = RouterBuilder(server).accept(kAlpn, std::make_shared<MembersOnly>(std::set{member->id()})).spawn(rt.executor());
        const auto port = server->bound_port().port;
        DialAddress to{server->id(), {}, {server->dial_address().direct.front()}};

        // The member has been here before: the server knows the address it last came from.
        if (!row.v6 && !row.member_is_new) ASSERT_TRUE(rt.block_on(echo_once(member, to)));

        const TransportConfig t;
        const auto sources = row.members_address ? std::vector<std::string>{member_cfg.dial_from}
                             : row.v6            ? hostile::sources_in(*v6, 8)
                                                 : hostile::ipv4_sources(16);
        hostile::Attack attack(row.kind, sources, row.churners ? row.churners : t.max_handshakes_per_source, server_ip,
                               port, kAlpn);
        // At full force: every socket opened, and the handshake door as full as strangers may fill
        // it (fresh keys finish their handshakes and are turned away, so they churn instead; at the
        // member's own address the strangers hold its whole share).
        const std::size_t full = row.members_address ? t.max_handshakes_per_source
                                                     : t.max_handshakes_in_flight - t.handshake_reserve;
        const bool counts_held = row.kind != Kind::FreshKey && !row.v6;
        auto at_full_force = [&] {
            return attack.opened() >= static_cast<int>(attack.sockets()) && (!counts_held || server->stats().handshakes >= full);
        };
        const auto settle = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < settle && !at_full_force()) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(at_full_force()) << attack.opened() << " of " << attack.sockets() << " sockets open, "
                                     << server->stats().handshakes << " handshakes held";

        RecordProperty(std::string("handshakes_held: ") + row.name, std::to_string(server->stats().handshakes));
        for (int i = 0; i < 3; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_TRUE(rt.block_on(echo_once(member, to))) << "member, try " << i;
            EXPECT_LT(std::chrono::steady_clock::now() - t0, td_test::budget(1s)) << "member, try " << i;
            t0 = std::chrono::steady_clock::now();
            auto c = rt.block_on(peer->connect(to, kAlpn));
            EXPECT_TRUE(c.has_value()) << "peer, try " << i << ": " << (c ? "" : c.error().to_string());
            EXPECT_LT(std::chrono::steady_clock::now() - t0, td_test::budget(1s)) << "peer, try " << i;
            if (c) c->close(0, {});
        }
        rss_peak = std::max(rss_peak, hostile::resident_bytes());
        attack.stop();
        rt.block_on(router->shutdown());
        server->close();
        member->close();
        peer->close();
    }
    RecordProperty("resident_growth_kib", std::to_string((rss_peak - rss_before) >> 10));
    if (hostile::kResidentSizeIsOurs) EXPECT_LT(rss_peak, rss_before + (64u << 20));
}

}  // namespace

}  // namespace tests_admission_matrix_test

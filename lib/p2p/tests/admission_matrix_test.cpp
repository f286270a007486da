// Cheap adversaries of the test's own against the endpoint's doors, at the default caps, windows
// and deadlines: while each lasts, a member connects and is served by a members-only protocol
// within a second every time, a peer that is no member still gets through the handshake (under a
// churn at the cap, how often it does is what the row measures), and
// what the endpoint holds stays small.

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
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
    // The member came to the server's previous run only: the server knows its address from what
    // that run told its owner, not from a connection of its own.
    bool known_from_before_start = false;
    // Sources of their own, one socket each (instead of the 16 IPv4 ones): a churn at the cap.
    int many_sources = 0;
    // The member's bytes reach the server this long after its connection did (a slow link, a
    // loaded host): strangers churning its address have all that time to take its place.
    std::chrono::milliseconds member_late{0};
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
        {"silent, churned by 32 sockets at an address the member is new from, its first bytes 100 ms after its connection",
         Kind::Silent, false, true, 32, true, false, 0, 100ms},
        {"a whole ClientHello, then stalled, at an address the member is new from", Kind::StalledAfterHello, false,
         true, 0, true},
        {"a whole ClientHello, closed at 400 ms and dialled again at once, at an address the member is new from",
         Kind::RedialledAfterHello, false, true, 0, true},
        {"a whole ClientHello, closed at 400 ms and dialled again at once by 16 sockets (the places over the share "
         "churned too), at an address the member is new from",
         Kind::RedialledAfterHello, false, true, 16, true},
        {"a whole handshake with a fresh key, then stalled, at an address the member is new from",
         Kind::StalledAfterHandshake, false, true, 0, true},
        {"a whole handshake with a fresh key, then the first frame trickled, at an address the member is new from",
         Kind::TrickledFirstFrame, false, true, 0, true},
        {"a whole handshake, then the first frame trickled, from the member's own IPv4 address",
         Kind::TrickledFirstFrame, false, true},
        {"a whole handshake, then the first frame trickled, from the member's own IPv4 address, known from before a start",
         Kind::TrickledFirstFrame, false, true, 0, false, true},
        {"256 sources, each at its full rate (512 new places a second)", Kind::Paced, false, false, 1, false, false, 256},
        {"512 sources, each at its full rate (1,024 new places a second)", Kind::Paced, false, false, 1, false, false, 512},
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
        // The member and the peer that is none are devices of their own, as the attackers are:
        // their steps of a handshake do not wait behind the server's work under attack.
        tdlib::async::Runtime devices({.worker_threads = 2});
        // The member, the peer that is none, the attack and the server each have their own address.
        auto member_cfg = config(9);
        member_cfg.dial_from = "127.0.3.9";
        auto member = Endpoint::bind(devices.executor(), member_cfg).value();
        auto peer_cfg = config(8);
        peer_cfg.dial_from = "127.0.3.8";
        auto peer = Endpoint::bind(devices.executor(), peer_cfg).value();
        auto cfg = config(1);
        const std::string server_ip = row.v6 ? v6->address(9) : "127.0.0.1";
        cfg.bind_ip = server_ip;
        cfg.is_member = [id = member->id()](const EndpointId& r) { return r == id; };
        if (row.known_from_before_start) {
            // The previous run tells its owner where the member came from; this one starts with it.
            auto told = std::make_shared<std::vector<asio::ip::address>>();
            auto told_mu = std::make_shared<std::mutex>();
            auto before_cfg = cfg;
            before_cfg.on_member_address = [told, told_mu](const EndpointId&, const asio::ip::address& a) {
                std::lock_guard lk(*told_mu);
                told->push_back(a);
            };
            auto before = Endpoint::bind(rt.executor(), before_cfg).value();
            auto before_router = RouterBuilder(before)
                                     .accept(kAlpn, std::make_shared<MembersOnly>(std::set{member->id()}))
                                     .spawn(rt.executor());
            ASSERT_TRUE(devices.block_on(echo_once(member, before->dial_address())));
            rt.block_on(before_router->shutdown());
            before->close();
            std::lock_guard lk(*told_mu);
            ASSERT_EQ(*told, std::vector{asio::ip::make_address(member_cfg.dial_from)});
            cfg.member_addresses = *told;
        }
        auto server = Endpoint::bind(rt.executor(), cfg).value();
        auto router = RouterBuilder(server).accept(kAlpn, std::make_shared<MembersOnly>(std::set{member->id()})).spawn(rt.executor());
        const auto port = server->bound_port().port;
        DialAddress to{server->id(), {}, {server->dial_address().direct.front()}};
        std::optional<hostile::LateFirstBytes> late;
        DialAddress member_to = to;
        if (row.member_late > 0ms) {
            late.emplace(member_cfg.dial_from, server_ip, port, row.member_late);
            member_to.direct = {SocketAddr::v4({127, 0, 0, 1}, late->port())};
        }

        // The member has been here before: the server knows the address it last came from.
        if (!row.v6 && !row.member_is_new && !row.known_from_before_start) ASSERT_TRUE(devices.block_on(echo_once(member, to)));

        const TransportConfig t;
        const auto sources = row.members_address ? std::vector<std::string>{member_cfg.dial_from}
                             : row.v6            ? hostile::sources_in(*v6, 8)
                             : row.many_sources  ? hostile::many_ipv4_sources(row.many_sources)
                                                 : hostile::ipv4_sources(16);
        hostile::Attack attack(row.kind, sources, row.churners ? row.churners : t.max_handshakes_per_source, server_ip,
                               port, kAlpn);
        // At full force: every socket opened, and the handshake door as full as strangers may fill
        // it (fresh keys finish their handshakes and are turned away, so they churn instead; at the
        // member's own address the strangers hold its whole share; those that stall after their
        // handshake have each finished one).
        const std::size_t full = row.members_address ? t.max_handshakes_per_source
                                                     : t.max_handshakes_in_flight - t.handshake_reserve;
        const bool counts_held = row.kind != Kind::FreshKey && !row.v6;
        const bool stalls_after_handshake = row.kind == Kind::TrickledFirstFrame || row.kind == Kind::StalledAfterHandshake;
        auto at_full_force = [&] {
            return attack.opened() >= static_cast<int>(attack.sockets()) &&
                   (!counts_held || server->stats().handshakes >= full) &&
                   (!stalls_after_handshake || attack.handshaken() >= static_cast<int>(attack.sockets()));
        };
        const auto settle = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < settle && !at_full_force()) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(at_full_force()) << attack.opened() << " of " << attack.sockets() << " sockets open, "
                                     << server->stats().handshakes << " handshakes held";

        // Strangers that stop after their ClientHello have stalled once their handshakes had the
        // time one takes to end.
        if (row.kind == Kind::StalledAfterHello) std::this_thread::sleep_for(t.handshake_time_to_name);
        RecordProperty(std::string("handshakes_held: ") + row.name, std::to_string(server->stats().handshakes));
        // Under a churn at the cap a peer never seen is let in only when its handshake is done
        // before the places held before it are all taken: how often, is what the row measures.
        // (Its tries there come at its own address's rate, as a peer's would: faster, they would be
        // refused for it.)
        const int tries = row.many_sources ? 20 : 3;
        int peer_in = 0;
        for (int i = 0; i < tries; ++i) {
            if (row.many_sources) std::this_thread::sleep_for(550ms);
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_TRUE(devices.block_on(echo_once(member, member_to))) << "member, try " << i;
            EXPECT_LT(std::chrono::steady_clock::now() - t0, td_test::budget_under_load(1s)) << "member, try " << i;
            t0 = std::chrono::steady_clock::now();
            auto c = devices.block_on(peer->connect(to, kAlpn));
            peer_in += c.has_value();
            if (!row.many_sources) {
                EXPECT_TRUE(c.has_value()) << "peer, try " << i << ": " << (c ? "" : c.error().to_string());
                EXPECT_LT(std::chrono::steady_clock::now() - t0, td_test::budget_under_load(1s)) << "peer, try " << i;
            }
            if (c) c->close(0, {});
        }
        RecordProperty(std::string("peer_let_in: ") + row.name, std::to_string(peer_in) + " of " + std::to_string(tries));
        if (row.many_sources) std::printf("%s: a never-seen peer let in %d of %d times\n", row.name, peer_in, tries);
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

// A member from an address the endpoint has not seen is proven when its TLS handshake ends, before
// the opening exchange: strangers that then fill the door and churn it (each newcomer at the cap
// takes the place of the stranger that has held one longest, and the member's came first) cannot
// take its place while it sends its first frame.
TEST(AdmissionMatrix, AMemberIsProvenWhenItsHandshakeEnds) {
    hostile::raise_descriptor_limit();
    tdlib::async::Runtime rt({.worker_threads = 2});
    auto member_key = hostile::fresh_key();
    const EndpointId member_id{hostile::public_key(member_key)};
    auto cfg = config(1);
    cfg.is_member = [member_id](const EndpointId& r) { return r == member_id; };
    auto server = Endpoint::bind(rt.executor(), cfg).value();
    auto router = RouterBuilder(server).accept(kAlpn, std::make_shared<MembersOnly>(std::set{member_id})).spawn(rt.executor());
    const auto port = server->bound_port().port;

    hostile::Peer member;
    member.key = member_key;
    member.source = "127.0.3.9";
    ASSERT_TRUE(member.handshake(port, kAlpn));
    // The endpoint sends its first frame once its side of the handshake is done.
    ASSERT_TRUE(member.endpoints_opening_frame());

    const TransportConfig t;
    hostile::Attack attack(Kind::Silent, hostile::ipv4_sources(16), t.max_handshakes_per_source, "127.0.0.1", port, kAlpn);
    // Churned: every socket opened, and at least as many again as the reserve after the endpoint
    // dropped them, each for a newcomer at the cap.
    const int churned = static_cast<int>(attack.sockets() + t.handshake_reserve);
    const auto settle = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < settle && attack.opened() < churned) std::this_thread::sleep_for(10ms);
    ASSERT_GE(attack.opened(), churned);
    std::string refusal;
    EXPECT_TRUE(member.opening_exchange(&refusal)) << refusal;
    attack.stop();
    rt.block_on(router->shutdown());
    server->close();
}

// A member at an address the endpoint has never seen, whose every byte before its proof looks like
// the strangers' there: strangers that dial again and again from that address, each with a whole
// ClientHello, hold its places, its places over the share and its waiting places. Its knock gets
// it in, every try, within a second.
TEST(AdmissionMatrix, AKnockingMemberGetsInWhereStrangersHoldEveryPlaceItsNewAddressCouldWaitFor) {
    hostile::raise_descriptor_limit();
    const TransportConfig t;
    const std::size_t strangers =
        t.max_handshakes_per_source + t.handshake_extra_per_source + t.handshake_waiting_per_source + 8;
    tdlib::async::Runtime rt({.worker_threads = 2});
    tdlib::async::Runtime devices({.worker_threads = 2});
    auto member_cfg = config(9);
    member_cfg.dial_from = "127.0.3.9";
    auto server_cfg = config(1);
    const auto server_id = public_key_of(server_cfg.secret_seed);
    member_cfg.is_member = [server_id](const EndpointId& r) { return r == server_id; };
    auto member = Endpoint::bind(devices.executor(), member_cfg).value();
    server_cfg.is_member = [id = member->id()](const EndpointId& r) { return r == id; };
    auto server = Endpoint::bind(rt.executor(), server_cfg).value();
    auto router =
        RouterBuilder(server).accept(kAlpn, std::make_shared<MembersOnly>(std::set{member->id()})).spawn(rt.executor());
    const auto port = server->bound_port().port;
    const DialAddress to{server->id(), {}, {server->dial_address().direct.front()}};

    hostile::Attack attack(Kind::RedialledAfterHello, {member_cfg.dial_from}, strangers, "127.0.0.1", port, kAlpn);
    // At full force: every socket opened, and each redialled once.
    const int full = static_cast<int>(2 * attack.sockets());
    const auto settle = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < settle && attack.opened() < full) std::this_thread::sleep_for(20ms);
    ASSERT_GE(attack.opened(), full);
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(devices.block_on(echo_once(member, to))) << "member, try " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, td_test::budget_under_load(1s)) << "member, try " << i;
        std::this_thread::sleep_for(100ms);
    }
    attack.stop();
    rt.block_on(router->shutdown());
    server->close();
    member->close();
}

}  // namespace

}  // namespace tests_admission_matrix_test

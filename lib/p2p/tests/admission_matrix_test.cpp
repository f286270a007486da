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
        auto member = Endpoint::bind(rt.executor(), config(9)).value();
        auto peer = Endpoint::bind(rt.executor(), config(8)).value();
        auto cfg = config(1);
        const std::string server_ip = row.v6 ? v6->address(9) : "127.0.0.1";
        cfg.bind_ip = server_ip;
        cfg.is_member = [id = member->id()](const EndpointId& r) { return r == id; };
        auto server = Endpoint::bind(rt.executor(), cfg).value();
        auto router = RouterBuilder(server).accept(kAlpn, std::make_shared<MembersOnly>(std::set{member->id()})).spawn(rt.executor());
        const auto port = server->bound_port().port;
        DialAddress to{server->id(), {}, {server->dial_address().direct.front()}};

        const TransportConfig t;
        hostile::Attack attack(row.kind, row.v6 ? hostile::sources_in(*v6, 8) : hostile::ipv4_sources(16), t.max_handshakes_per_source,
                               server_ip, port, kAlpn);
        // At full force: every socket opened, and the handshake door as full as strangers may fill it
        // (fresh keys finish their handshakes and are turned away, so they churn instead).
        const auto settle = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < settle &&
               (attack.opened() < static_cast<int>(attack.sockets()) ||
                (row.kind != Kind::FreshKey && server->stats().handshakes < t.max_handshakes_in_flight - t.handshake_reserve &&
                 row.v6 == false)))
            std::this_thread::sleep_for(20ms);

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

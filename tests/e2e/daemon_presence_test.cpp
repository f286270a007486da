// The real daemon's presence: its keep-alive probes the stored peers, it holds a member's
// presence connection and closes a stranger's at once.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_infra/network/peer_dial_address.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_test/child_process.hpp"
#include "td_test/profile.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/router.hpp"

namespace e2e_daemon_presence_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The router accepts on this protocol name, and the test dials the daemon with it too, so a change
// here must match what the daemon speaks in both directions.
constexpr const char* kPresenceAlpn = "tandrel/presence/0";

using td_e2e::log_events;

fs::path data_root(const td_test::TempDir& home) { return home / "data" / td_test::app_dir_name(home); }

// Holds every presence connection it is given and counts them.
struct Holder final : tdlib::p2p::ProtocolHandler {
    // Atomic because accept() runs on the runtime's threads while the test thread polls the count.
    std::atomic<int> accepted{0};
    std::string debug_name() const override { return "Holder"; }
    // The count rises before the wait, so a connection is seen as soon as it arrives. Awaiting
    // closed() keeps the handler running until the connection ends, so this side does not end it
    // early.
    boost::asio::awaitable<void> accept(tdlib::p2p::Connection conn) override {
        ++accepted;
        co_await conn.closed();
    }
};

// The seed fills the whole secret, so each number gives a fixed identity of its own: 0x31, 0x32
// and 0x33 are three different endpoints. No port is set here; address_of() reads the bound one
// back.
tdlib::p2p::EndpointConfig loopback(std::uint8_t seed) {
    tdlib::p2p::EndpointConfig c;
    c.secret_seed.fill(seed);
    c.bind_ip = "127.0.0.1";
    return c;
}

// Needs an endpoint that is still bound, because the port comes from the endpoint itself.
td_infra::network::PeerDialAddress address_of(const tdlib::p2p::Endpoint& ep) {
    td_infra::network::PeerDialAddress a;
    a.id.bytes = ep.id().bytes;
    a.addrs.insert(td_infra::network::SocketAddress::v4({127, 0, 0, 1}, ep.bound_port().port));
    return a;
}

}  // namespace

TEST(DaemonPresence, KeepaliveProbesStoredPeersAndStrangersAreClosedAtOnce) {
    if (!td_test::have_tool("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
    td_test::TempDir home;
    td_test::ChildOptions init;
    init.argv = {TD_INIT_SPACE_EXE, "--passphrase", "pw", "--device-name", "Box", "--cheap-kdf"};
    td_test::use_private_profile(init, home);
    auto made = td_test::run_child(init, 60s);
    ASSERT_EQ(made.exit_code, 0) << made.err;

    tdlib::async::Runtime rt({.worker_threads = 2});
    auto peer = tdlib::p2p::Endpoint::bind(rt.executor(), loopback(0x31)).value();
    auto holder = std::make_shared<Holder>();
    auto router = tdlib::p2p::RouterBuilder(peer).accept(kPresenceAlpn, holder).spawn(rt.executor());
    // Bound first so that it has a real identity and port, then closed once its address is taken.
    // The stored address is therefore well formed but nobody answers there.
    auto gone = tdlib::p2p::Endpoint::bind(rt.executor(), loopback(0x32)).value();
    const auto gone_address = address_of(*gone);
    gone->close();

    // Two paired peers: one that answers, one whose address no longer does.
    const auto peer_fp =
        td_infra::security::identity_fingerprint::IdentityFingerprintAdapter().derive_fingerprint(peer->id().bytes).value();
    const auto gone_fp =
        td_infra::security::identity_fingerprint::IdentityFingerprintAdapter().derive_fingerprint(gone->id().bytes).value();
    auto sql = [&](const std::string& q) {
        auto r = td_test::run_child({.argv = {"/usr/bin/sqlite3", (data_root(home) / "tandrel.db").string(), q}}, 20s);
        EXPECT_EQ(r.exit_code, 0) << q << ": " << r.err;
    };
    for (const auto& [id, fp, addr] : {std::tuple{std::string("peer-up"), peer_fp.as_str(), address_of(*peer)},
                                       std::tuple{std::string("peer-gone"), gone_fp.as_str(), gone_address}}) {
        // joined_at and sync_preferences are copied from a row that the space setup left behind.
        // With an empty table the SELECT would yield nothing and the statement would still succeed
        // without adding a member.
        sql("INSERT INTO space_member SELECT '" + id + "', 'Peer', '" + fp +
            "', joined_at, sync_preferences FROM space_member LIMIT 1");
        // The encoded address goes in as a blob literal, so its bytes are written as hex between
        // X' and '.
        sql("INSERT INTO peer_address VALUES ('" + id + "', X'" + td_e2e::to_hex(td_infra::network::encode(addr)) + "', 0)");
    }

    // The rows above are in place before the daemon starts, so its start-up probe already finds
    // both peers.
    auto opts = td_e2e::daemon_opts(home);
    opts.env["TD_PEER_KEEPALIVE_MS"] = "300";
    // The tick event is awaited below, so the keep-alive worker logs at debug while the rest stays
    // at info.
    opts.env["TD_LOG"] = "info,td_desktop::daemon::workers::peer_keepalive=debug";
    td_test::Child daemon(opts);
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();

    // The start-up probe and the keep-alive's checks each dial the answering peer; a check lasts
    // as long as the gone peer's three staggered attempts (5 s).
    const auto end = std::chrono::steady_clock::now() + 40s;
    auto ticks = log_events(home, "peer keepalive tick");
    while (ticks.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        ticks = log_events(home, "peer keepalive tick");
    }
    ASSERT_FALSE(ticks.empty()) << daemon.err_so_far();
    EXPECT_GE(holder->accepted.load(), 2);
    // The newest tick must add up: 2 peers in total, 1 online and 1 offline. A peer that cannot be
    // reached counts as offline, not as an error.
    EXPECT_EQ(ticks.back()["total"], 2);
    EXPECT_EQ(ticks.back()["online"], 1);
    EXPECT_EQ(ticks.back()["offline"], 1);
    EXPECT_EQ(ticks.back()["errors"], 0);

    // The daemon's own presence side: a member is held, a stranger is closed at once.
    auto spawned = log_events(home, "endpoint published address snapshot");
    ASSERT_FALSE(spawned.empty());
    // The ip_addrs field is a string that itself holds a JSON array, so it is parsed a second time
    // before its first address is taken.
    const auto daemon_addr = nlohmann::json::parse(spawned.back()["ip_addrs"].get<std::string>()).at(0).get<std::string>();
    tdlib::p2p::DialAddress to{*tdlib::p2p::EndpointId::from_hex(spawned.back()["endpoint_id"].get<std::string>()),
                               {},
                               {*tdlib::p2p::SocketAddr::parse(daemon_addr)}};
    auto stranger = tdlib::p2p::Endpoint::bind(rt.executor(), loopback(0x33)).value();
    // The connect itself succeeds even for a stranger. The refusal only shows afterwards, as an
    // application close with its reason, which is why closed() is awaited.
    auto refused = rt.block_on(stranger->connect(to, kPresenceAlpn));
    ASSERT_TRUE(refused.has_value()) << refused.error().to_string();
    const auto reason = rt.block_on(refused->closed());
    EXPECT_EQ(reason.kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << reason.to_string();
    EXPECT_EQ(reason.reason, "not a space member");

    // Dials from the same endpoint whose fingerprint was stored for peer-up, so the daemon can
    // match it to a member.
    auto member = rt.block_on(peer->connect(to, kPresenceAlpn));
    ASSERT_TRUE(member.has_value()) << member.error().to_string();
    // Still held after the next check has come and gone.
    const auto seen = holder->accepted.load();
    const auto next_check = std::chrono::steady_clock::now() + 30s;
    while (holder->accepted.load() < seen + 1 && std::chrono::steady_clock::now() < next_check) std::this_thread::sleep_for(20ms);
    // A higher count shows that the daemon dialled this peer again, so the member connection has
    // outlived at least one further check.
    EXPECT_GT(holder->accepted.load(), seen);
    EXPECT_FALSE(member->close_reason().has_value()) << member->close_reason()->to_string();

    // The daemon stops while the router is still up, so it shuts down with its peer connections in
    // place. The router is shut down last, before the runtime leaves scope.
    daemon.signal(SIGTERM);
    auto r = daemon.wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    stranger->close();
    rt.block_on(router->shutdown());
}

}  // namespace e2e_daemon_presence_test

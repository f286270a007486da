// A member that reaches this device only through its relay, from an address strangers fill there:
// the peer node tells the relay its members' keys, so the member's first dial gets in and what it
// sends arrives. Real peer nodes, a real relay and the daemon's own stores, all on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "db/db_test_support.hpp"
#include "support/peer_nodes.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/network/member_keys.hpp"
#include "td_test/eventually.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/p2p/relay.hpp"

namespace network_relayed_member_test {

namespace {

namespace asio = boost::asio;
namespace pn = td_infra::network::peer_node;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Ms = std::chrono::milliseconds;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The address the member shares with strangers at the relay, as behind one NAT.
const auto kNat = asio::ip::make_address("127.0.9.9");

// A hop in front of the relay: links made through it reach the relay from `from`.
class NatHop {
public:
    NatHop(const tdlib::async::Executor& ex, std::uint16_t relay_port, asio::ip::address from)
        : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
          task_(tdlib::async::spawn(ex, serve(acceptor_, hops_, relay_port, from))) {}
    ~NatHop() {
        task_.abort();
        std::lock_guard lk(hops_->mu);
        for (const auto& h : hops_->tasks) h.abort();
    }
    std::string url() const { return "relay://127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port()); }

private:
    struct Hops {
        std::mutex mu;
        std::vector<tdlib::async::AbortHandle> tasks;
    };

    static awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
        std::array<std::uint8_t, 16 * 1024> buf{};
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
            if (ec) break;
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
            if (wec) break;
        }
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
    }
    static awaitable<void> hop(tcp::socket in, std::uint16_t relay_port, asio::ip::address from) {
        using namespace asio::experimental::awaitable_operators;
        tcp::socket out(in.get_executor());
        out.open(tcp::v4());
        out.bind({from, 0});
        auto [ec] = co_await out.async_connect({asio::ip::make_address("127.0.0.1"), relay_port}, use_tuple);
        if (ec) co_return;
        auto forth = pump(in, out);
        auto back = pump(out, in);
        co_await (std::move(forth) && std::move(back));
    }
    static awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Hops> hops,
                                 std::uint16_t relay_port, asio::ip::address from) {
        for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
            if (ec) co_return;
            auto h = tdlib::async::spawn(acceptor->get_executor(), hop(std::move(sock), relay_port, from));
            std::lock_guard lk(hops->mu);
            hops->tasks.push_back(h.abort_handle());
        }
    }

    std::shared_ptr<tcp::acceptor> acceptor_;
    std::shared_ptr<Hops> hops_ = std::make_shared<Hops>();
    tdlib::async::JoinHandle<void> task_;
};

// This device, listening through the relay only: its peer node over the daemon's own member and
// address stores (through the member-key cache and the book that tells the relays of members).
struct Device {
    td_infra_test::PeerNodeSetup setup;
    td_infra::db::DbPool pool =
        td_infra::db::init_db_pool((setup.dir / "tandrel.db").string(), td_infra::db::testing::fast_options()).value();
    std::shared_ptr<td_infra::network::MemberKeyCache> members = std::make_shared<td_infra::network::MemberKeyCache>(
        std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(pool), setup.fingerprints);
    std::shared_ptr<td_infra::network::MemberEndpointBook> addresses = std::make_shared<td_infra::network::MemberEndpointBook>(
        std::make_shared<td_infra::db::repositories::SqlitePeerAddressRepository>(pool), members);
    std::optional<pn::BuiltPeerNode> built;

    void build(tdlib::async::Runtime& rt, const std::string& relay_url) {
        setup.config.relay_urls = {relay_url};
        auto deps = setup.deps();
        deps.member_repository = members;
        deps.peer_address_repository = addresses;
        deps.member_keys = members;
        deps.member_endpoints = addresses;
        deps.clipboard_readiness = [] { return true; };
        built = rt.block_on(pn::build_peer_node(setup.config, deps)).value();
    }
    // Pairing's writes: the member's row, then its address.
    awaitable<bool> pair(std::string device, tdlib::p2p::EndpointId key) {
        const auto member = td_core::SpaceMember{.device_id = td_core::DeviceId(device),
                                                 .device_name = "Member",
                                                 .identity_fingerprint = setup.fingerprints->derive_fingerprint(key.bytes).value(),
                                                 .joined_at = {},
                                                 .sync_preferences = {}};
        td_infra::network::PeerDialAddress dial;
        dial.id.bytes = key.bytes;
        const auto address = td_core::PeerAddressRecord{
            .device_id = td_core::DeviceId(device), .addr_blob = td_infra::network::encode(dial), .observed_at = {}};
        co_return (co_await members->upsert(member)).has_value() && (co_await addresses->upsert(address)).has_value();
    }
};

// The member: a peer node that knows this device by its relay URL alone.
struct Member {
    td_infra_test::PeerNodeSetup setup;
    std::shared_ptr<td_infra_test::Addresses> addresses = std::make_shared<td_infra_test::Addresses>();
    pn::BuiltPeerNode built;

    explicit Member(tdlib::async::Runtime& rt) {
        setup.config.clipboard_dispatch = {.schedule = {{Ms(0), Ms(20), Ms(40)}, Ms(10'000)}, .ack_deadline = Ms(3'000)};
        auto deps = setup.deps();
        deps.peer_address_repository = addresses;
        built = rt.block_on(pn::build_peer_node(setup.config, deps)).value();
    }
    tdlib::p2p::EndpointId id() const { return built.node->endpoint->id(); }
};

enum class Paired { BeforeStart, WhileRunning };

// The member's first dial of this device through the relay, its links leaving from the strangers'
// address, and a text sent on it.
void member_reaches_the_device(Paired paired) {
    const tdlib::p2p::RelayServerConfig defaults;
    const char* member_device = "0b5e0c6c-2d4e-4c57-9a53-6f0f3a1d2e11";
    tdlib::async::Runtime rt({.worker_threads = 2});
    tdlib::p2p::RelayServerConfig rc;
    rc.listen_ip = "127.0.0.1";
    rc.port = 0;
    auto relay = tdlib::p2p::RelayServer::start(rt.executor(), rc).value();

    Member member(rt);
    Device device;
    if (paired == Paired::BeforeStart) ASSERT_TRUE(rt.block_on(device.pair(member_device, member.id())));
    device.build(rt, "relay://127.0.0.1:" + std::to_string(relay->port()));
    auto& endpoint = *device.built->node->endpoint;
    ASSERT_TRUE(td_test::eventually([&] { return !endpoint.dial_address().relay_urls.empty(); }))
        << "the device did not register at the relay";
    if (paired == Paired::WhileRunning) ASSERT_TRUE(rt.block_on(device.pair(member_device, member.id())));
    // Not asserted: what follows shows what telling the relay is for.
    (void)td_test::eventually([&] { return relay->stats().member_keys == 1; }, std::chrono::seconds(5));

    std::vector<tcp::socket> strangers;
    for (std::size_t i = 0; i < defaults.max_connections_per_client + 2 * defaults.link_overflow_per_client; ++i) {
        tcp::socket s(rt.executor());
        s.open(tcp::v4());
        s.bind({kNat, 0});
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), relay->port()}, ec);
        if (!ec) strangers.push_back(std::move(s));
    }
    ASSERT_TRUE(td_test::eventually(
        [&] { return relay->stats().connections == 1 + defaults.max_connections_per_client; }, std::chrono::seconds(10)))
        << "not at full force: " << relay->stats().connections;

    NatHop nat(rt.executor(), relay->port(), kNat);
    td_infra::network::PeerDialAddress to;
    to.id.bytes = endpoint.id().bytes;
    to.addrs.insert(td_infra::network::RelayUrl::parse(nat.url()).value());
    member.addresses->put("device", to);

    auto frames = device.built->ports.clipboard.inbound->subscribe();
    const td_core::ports::ClipboardWireHeader header{
        .content_hash = "blake3v1:" + std::string(64, 'e'), .origin_device_id = "member", .origin_device_name = "Member"};
    const auto text = td_core::ports::share_bytes({'c', 'o', 'p', 'i', 'e', 'd'});
    const auto sent = rt.block_on(member.built.ports.clipboard.dispatch->dispatch(td_core::DeviceId("device"), header, text));
    ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
    EXPECT_EQ(*sent, td_core::ports::DispatchOutcome::Accepted);
    auto frame = rt.block_on(frames.recv());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->peer_device_id.str(), member_device);
    EXPECT_EQ(*frame->payload, *text);

    strangers.clear();
    rt.block_on(pn::shutdown(*member.built.node));
    rt.block_on(pn::shutdown(*device.built->node));
    relay->close();
}

// A member whose every link to the relay leaves from an address where strangers hold all the links
// the relay lets that address have, and more past them: its first dial of this device through the
// relay gets in, and the text it sends on it arrives, whether the member was paired before this
// device started or while it runs.
TEST(RelayedMember, AMembersFirstDialGetsInWhereStrangersHoldEveryLinkOfItsAddress) {
    const struct {
        const char* name;
        Paired paired;
    } rows[] = {
        {"paired before this device started", Paired::BeforeStart},
        {"paired while it runs", Paired::WhileRunning},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        member_reaches_the_device(row.paired);
    }
}

}  // namespace

}  // namespace network_relayed_member_test

// An entry from one device to others through the whole sync path: the dispatch use case, the
// clipboard protocol between real peer nodes on loopback, the transfer cipher on both sides and
// the receiving device's ingest loop and facade.
#include <gtest/gtest.h>

#include "support/peer_nodes.hpp"
#include "td_application/facade/clipboard_sync/facade.hpp"
#include "td_infra/clipboard/chunked_transfer.hpp"
#include "td_infra/network/clipboard_wire.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace network_clipboard_sync_flow_test {

namespace {

namespace pn = td_infra::network::peer_node;
namespace cw = td_infra::network::clipboard_wire;
namespace de = td_application::usecases::clipboard_sync::dispatch_entry;
namespace ii = td_application::usecases::clipboard_sync::ingest_inbound;
using td_application::facade::clipboard_sync::ClipboardSyncFacade;
using boost::asio::awaitable;
using td_core::DeviceId;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

const std::string kHash = "blake3v1:" + std::string(64, 'e');

struct Self final : td_core::clipboard::DeviceIdentityPort {
    std::string id;
    explicit Self(std::string i) : id(std::move(i)) {}
    DeviceId current_device_id() const override { return DeviceId(id); }
};

struct NoSettings final : td_core::SettingsPort {
    awaitable<std::expected<td_core::Settings, tdlib::error::Error>> load() override {
        td_core::Settings s;
        s.general.device_name = "Laptop A";
        co_return s;
    }
    awaitable<std::expected<void, tdlib::error::Error>> save(const td_core::Settings&) override {
        co_return std::expected<void, tdlib::error::Error>{};
    }
};

// A receiver of the test's own that reads the frame and answers `reply`, or never (`stall`).
struct RawReceiver final : tdlib::p2p::ProtocolHandler {
    std::optional<std::uint8_t> reply;
    std::string debug_name() const override { return "RawReceiver"; }
    awaitable<void> accept(tdlib::p2p::Connection conn) override {
        auto streams = co_await conn.accept_bi();
        if (!streams) co_return;
        auto& [send, recv] = *streams;
        (void)co_await cw::read_frame(recv);
        if (reply) {
            const std::array<std::uint8_t, 1> b{*reply};
            (void)co_await send.write_all(b);
            (void)send.finish();
        }
        co_await conn.closed();
    }
};

// One device: its peer node, its session and transfer cipher, its clipboard sync facade.
struct Device {
    td_infra_test::PeerNodeSetup setup;
    std::shared_ptr<td_infra_test::Addresses> addresses = std::make_shared<td_infra_test::Addresses>();
    td_infra::security::session::EncryptionSession session;
    pn::BuiltPeerNode built;
    std::shared_ptr<ClipboardSyncFacade> facade;

    Device(tdlib::async::Runtime& rt, const std::string& id) {
        session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{7}));
        // Loopback peers that answer do so well within these on a loaded machine too; the stuck one
        // is given up at the acknowledgement's deadline.
        setup.config.clipboard_dispatch = {.schedule = {{Ms(0), Ms(20), Ms(40)}, Ms(10'000)}, .ack_deadline = Ms(3'000)};
        auto facade_cell = std::make_shared<std::weak_ptr<ClipboardSyncFacade>>();
        auto deps = setup.deps();
        deps.peer_address_repository = addresses;
        deps.clipboard_readiness = [facade_cell, s = session] {
            auto f = facade_cell->lock();
            return s.is_ready() && f && f->has_inbound_subscriber();
        };
        built = rt.block_on(pn::build_peer_node(setup.config, deps)).value();
        auto cipher = std::make_shared<td_infra::clipboard::chunked_transfer::ChunkedTransferCipher>(session);
        auto dispatch = std::make_shared<de::DispatchEntryUseCase>(de::DispatchEntryPorts{
            addresses, cipher, built.ports.clipboard.dispatch, std::make_shared<Self>(id), built.ports.identity,
            std::make_shared<NoSettings>(), std::make_shared<tdlib::async::ManualClock>(42)});
        auto ingest = ii::IngestInboundUseCase::create(built.ports.clipboard.inbound, cipher);
        (void)ii::IngestInboundUseCase::start(ingest, rt.executor());
        facade = std::make_shared<ClipboardSyncFacade>(dispatch, ingest, rt.executor());
        *facade_cell = facade;
    }
    td_infra::network::PeerDialAddress address() const {
        td_infra::network::PeerDialAddress a;
        a.id.bytes = built.node->endpoint->id().bytes;
        a.addrs.insert(td_infra::network::SocketAddress::v4({127, 0, 0, 1}, built.node->endpoint->bound_port().port));
        return a;
    }
};

struct Flow : ::testing::Test {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    Device a{rt, "device-a"};
    Device b{rt, "device-b"};

    Flow() {
        a.addresses->put("device-b", b.address());
        // B knows A as a member under the id its own records give it.
        b.setup.admit(a.built.node->endpoint->id().bytes);
    }
    ~Flow() override {
        rt.block_on(pn::shutdown(*a.built.node));
        rt.block_on(pn::shutdown(*b.built.node));
    }
    std::expected<de::DispatchReport, td_application::DispatchEntryError> send(const Bytes& plain) {
        return rt.block_on(a.facade->dispatch_entry(kHash, plain, 3));
    }
};

TEST_F(Flow, AnEntryReachesTheReceiverAsADecryptedNoticeFromTheMember) {
    const auto member_id = b.setup.members->rows.at(0).device_id.str();
    // Before anyone listens for notices, and while locked, the entry is not counted as delivered.
    EXPECT_EQ(send(Bytes(100, 1)).value(), (de::DispatchReport{.errored = 1}));
    auto notices = b.facade->subscribe_inbound();
    b.session.clear();
    EXPECT_EQ(send(Bytes(100, 1)).value(), (de::DispatchReport{.errored = 1}));
    EXPECT_FALSE(notices.try_recv().has_value());

    b.session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{7}));
    Bytes plain(300'000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    EXPECT_EQ(send(plain).value(), (de::DispatchReport{.accepted = 1}));
    auto notice = rt.block_on(notices.recv());
    ASSERT_TRUE(notice.has_value());
    // The sender is who the connection proved, not what the header says ("device-a").
    EXPECT_EQ(notice->from_device, member_id);
    EXPECT_NE(member_id, "device-a");
    EXPECT_EQ(notice->content_hash, kHash);
    EXPECT_EQ(*notice->plaintext, plain);
}

TEST_F(Flow, ReportCountsEveryDeviceAndAStuckReceiverFailsAtTheDeadline) {
    auto& cap = td_test::log_capture();
    auto notices = b.facade->subscribe_inbound();
    // A rejecting receiver, a stuck one, and a device with no address.
    std::vector<std::shared_ptr<tdlib::p2p::Router>> routers;
    for (const auto& [id, reply] : std::vector<std::pair<std::string, std::optional<std::uint8_t>>>{
             {"device-rejecting", 0xFF}, {"device-stuck", std::nullopt}}) {
        tdlib::p2p::EndpointConfig c;
        c.secret_seed.fill(id.size() == 16 ? 0x31 : 0x32);
        c.bind_ip = "127.0.0.1";
        auto ep = tdlib::p2p::Endpoint::bind(rt.executor(), c).value();
        auto raw = std::make_shared<RawReceiver>();
        raw->reply = reply;
        routers.push_back(tdlib::p2p::RouterBuilder(ep).accept("tandrel/clipboard/0", raw).spawn(rt.executor()));
        td_infra::network::PeerDialAddress addr;
        addr.id.bytes = ep->id().bytes;
        addr.addrs.insert(td_infra::network::SocketAddress::v4({127, 0, 0, 1}, ep->bound_port().port));
        a.addresses->put(id, addr);
    }
    a.addresses->put_raw("device-offline", {1, 2, 3});
    cap.take();
    const auto report = send(Bytes(10, 1)).value();
    EXPECT_EQ(report, (de::DispatchReport{.accepted = 1, .offline = 1, .errored = 2}));
    // Waited for only once delivered: a failure above ends the test rather than hanging it.
    if (report.accepted == 1) EXPECT_TRUE(rt.block_on(notices.recv()).has_value());
    std::map<std::string, std::string> failures;
    for (const auto& e : cap.take())
        if (e.message == "dispatch failed") failures[e.field("device_id")] = e.field("error");
    EXPECT_EQ(failures, (std::map<std::string, std::string>{
                            {"device-rejecting", "peer rejected: peer returned Rejected ack"},
                            {"device-stuck", "stream io: ack read: timed out after 3000ms"},
                        }));
    for (auto& r : routers) rt.block_on(r->shutdown());
}

}  // namespace

}  // namespace network_clipboard_sync_flow_test

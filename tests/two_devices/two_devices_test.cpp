// Two real daemons paired into one space: they find their node identities and each other, B is
// reached again at its stable port after a restart, and a node outside the space can neither send
// to B nor fetch A's blobs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "td_infra/network/clipboard_wire.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/endpoint.hpp"
#include "two_daemons.hpp"

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

// The entry of `peers` (GET /peers or /paired-devices) for `device_id`, or null.
nlohmann::json entry_for(const nlohmann::json& peers, const std::string& device_id) {
    if (peers.is_array())
        for (const auto& p : peers)
            if (p.value("peerId", "") == device_id) return p;
    return nullptr;
}

// Asks `from` to probe its peers now, and waits until its roster shows `to` as `connected`.
bool shows_connected(DeviceUnderTest& from, DeviceUnderTest& to, bool connected) {
    return td_e2e::poll_until(
        [&] {
            (void)from.api().call("POST", "/presence/refresh");
            auto peer = entry_for(from.api().get_json("/peers"), to.device_id());
            return peer.is_object() && peer.value("connected", !connected) == connected;
        },
        30s, 200ms);
}

std::string fingerprint_of(const tdlib::p2p::EndpointId& id) {
    return td_infra::security::identity_fingerprint::IdentityFingerprintAdapter().derive_fingerprint(id.bytes).value().ungrouped();
}

}  // namespace

TEST(TwoDevices, PairedDaemonsReachEachOtherAndBIsReachedAgainAtItsStablePortAfterARestart) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    auto paired = t.pair_and_start();
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->sponsor_device_id, t.a.device_id());
    EXPECT_EQ(paired->joiner_device_id, t.b.device_id());

    // Each lists the other under the name it was paired with.
    auto on_a = entry_for(t.a.api().get_json("/paired-devices"), t.b.device_id());
    ASSERT_TRUE(on_a.is_object());
    EXPECT_EQ(on_a["deviceName"], "B");
    auto on_b = entry_for(t.b.api().get_json("/paired-devices"), t.a.device_id());
    ASSERT_TRUE(on_b.is_object());
    EXPECT_EQ(on_b["deviceName"], "A");

    // Each daemon runs under the node identity it paired with, found in its own secret store.
    const auto a_at = t.a.dial_address();
    const auto b_at = t.b.dial_address();
    ASSERT_TRUE(a_at && b_at);
    EXPECT_EQ(t.b.sql("SELECT identity_fingerprint FROM space_member WHERE device_id = '" + t.a.device_id() + "'"),
              fingerprint_of(a_at->id));
    EXPECT_EQ(t.a.sql("SELECT identity_fingerprint FROM space_member WHERE device_id = '" + t.b.device_id() + "'"),
              fingerprint_of(b_at->id));
    EXPECT_NE(a_at->id, b_at->id);

    EXPECT_TRUE(shows_connected(t.a, t.b, true));
    EXPECT_TRUE(shows_connected(t.b, t.a, true));

    // B goes away: A finds it offline. B comes back on its profile: same identity, same port, and A,
    // which only knows the address stored at pairing, reaches it again.
    t.b.stop();
    EXPECT_TRUE(shows_connected(t.a, t.b, false));
    t.b.start();
    const auto b_again = t.b.dial_address();
    ASSERT_TRUE(b_again);
    EXPECT_EQ(b_again->id, b_at->id);
    EXPECT_EQ(b_again->direct, b_at->direct);
    EXPECT_TRUE(shows_connected(t.a, t.b, true));
}

TEST(TwoDevices, AStrangerCanNeitherSendToBNorFetchFromA) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    const auto a_at = t.a.dial_address();
    const auto b_at = t.b.dial_address();
    ASSERT_TRUE(a_at && b_at);
    const auto entries_before = t.b.sql("SELECT count(*) FROM clipboard_entry");

    tdlib::async::Runtime rt({.worker_threads = 2});
    tdlib::p2p::EndpointConfig config;
    config.bind_ip = "127.0.0.1";
    auto stranger = tdlib::p2p::Endpoint::bind(rt.executor(), config).value();

    // A well-formed clipboard frame that claims to come from A.
    namespace cw = td_infra::network::clipboard_wire;
    const auto frame = cw::encode_frame(td_core::ports::ClipboardWireHeader{1, "h", 0, t.a.device_id(), "A", 3},
                                        td_core::Bytes(64, 7))
                           .value();
    auto ack = rt.block_on([](tdlib::p2p::Endpoint& ep, tdlib::p2p::DialAddress to,
                              td_core::Bytes bytes) -> boost::asio::awaitable<std::optional<std::uint8_t>> {
        auto conn = co_await ep.connect(to, "tandrel/clipboard/0");
        if (!conn) co_return std::nullopt;
        auto streams = co_await conn->open_bi();
        if (!streams) co_return std::nullopt;
        auto& [send, recv] = *streams;
        (void)co_await send.write_all(bytes);
        (void)send.finish();
        std::array<std::uint8_t, 1> answer{};
        auto got = co_await recv.read_exact(answer);
        conn->close(0, {});
        if (!got) co_return std::nullopt;
        co_return answer[0];
    }(*stranger, *b_at, frame));
    EXPECT_EQ(ack, std::optional<std::uint8_t>(0xFF)) << "rejected";
    auto refused = t.b.wait_for_log("clipboard receiver: unknown peer fingerprint; sending Rejected ack");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().value("remote", ""), stranger->id().to_hex());
    EXPECT_EQ(t.b.sql("SELECT count(*) FROM clipboard_entry"), entries_before);

    // A's blob provider closes a stranger's connection before serving anything.
    auto blobs = rt.block_on(stranger->connect(*a_at, "tandrel/blobs/0"));
    ASSERT_TRUE(blobs.has_value()) << blobs.error().to_string();
    const auto reason = rt.block_on(blobs->closed());
    EXPECT_EQ(reason.kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << reason.to_string();
    stranger->close();
}

namespace {

// Three network namespaces of this test's own: A and B joined by a veth pair, and P, where both
// devices' addresses sit on the loopback, for the pairing program (which runs both sides in one
// process) and the rendezvous stand-in. Removed, with all they hold, when the object goes.
class Namespaces {
public:
    static constexpr const char* kAddrA = "10.233.0.1";
    static constexpr const char* kAddrB = "10.233.0.2";

    Namespaces() : tag_("td2d" + std::to_string(::getpid())) {}
    ~Namespaces() {
        for (const auto& ns : made_) (void)ip({"netns", "del", ns});
    }
    // Empty on success, else why namespaces cannot be made here.
    std::string make() {
        auto first = ip({"netns", "add", a()});
        if (first.exit_code != 0) return first.err.empty() ? first.out : first.err;
        made_.push_back(a());
        for (const auto& ns : {b(), p()}) {
            if (ip({"netns", "add", ns}).exit_code != 0) return "ip netns add failed";
            made_.push_back(ns);
        }
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", tag_ + "x", "netns", a(), "type", "veth", "peer", "name", tag_ + "y", "netns", b()},
            {"-n", a(), "addr", "add", std::string(kAddrA) + "/24", "dev", tag_ + "x"},
            {"-n", b(), "addr", "add", std::string(kAddrB) + "/24", "dev", tag_ + "y"},
            {"-n", a(), "link", "set", "lo", "up"},
            {"-n", b(), "link", "set", "lo", "up"},
            {"-n", a(), "link", "set", tag_ + "x", "up"},
            {"-n", b(), "link", "set", tag_ + "y", "up"},
            {"-n", p(), "link", "set", "lo", "up"},
            {"-n", p(), "addr", "add", std::string(kAddrA) + "/32", "dev", "lo"},
            {"-n", p(), "addr", "add", std::string(kAddrB) + "/32", "dev", "lo"},
        };
        for (const auto& s : steps) {
            auto r = ip(s);
            if (r.exit_code != 0) return "ip " + s[0] + " " + s[1] + ": " + r.err;
        }
        return {};
    }
    std::string a() const { return tag_ + "a"; }
    std::string b() const { return tag_ + "b"; }
    std::string p() const { return tag_ + "p"; }

    // Runs `make` on a thread that has entered namespace `ns`: sockets it opens live there.
    template <class F>
    auto inside(const std::string& ns, F make) {
        decltype(make()) out;
        std::thread([&] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
            ::close(fd);
            out = make();
        }).join();
        return out;
    }

private:
    static td_test::ChildResult ip(std::vector<std::string> args) {
        td_test::ChildOptions o;
        o.argv = {"/usr/sbin/ip"};
        for (auto& a : args) o.argv.push_back(std::move(a));
        return td_test::run_child(o, 20s);
    }
    std::string tag_;
    std::vector<std::string> made_;
};

}  // namespace

TEST(TwoDevicesInNamespaces, PairedDaemonsReachEachOtherOverAVethPair) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    if (!td_test::have_tool("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
    Namespaces ns;
    if (auto why = ns.make(); !why.empty()) GTEST_SKIP() << "cannot create network namespaces here: " << why;

    td_test::TempDir service_dir;
    auto service = ns.inside(ns.p(), [&] { return std::make_unique<td_test::RendezvousStandIn>(service_dir.path()); });
    TwoDevices t(std::move(service));
    t.a.netns = ns.a();
    t.a.bind_addr = Namespaces::kAddrA;
    t.b.netns = ns.b();
    t.b.bind_addr = Namespaces::kAddrB;
    for (auto* d : {&t.a, &t.b}) {
        d->extra_env["TD_PEER_KEEPALIVE_MS"] = "500";
        d->extra_env["TD_LOG"] = "info,td_desktop::daemon::workers::peer_keepalive=debug";
    }
    ASSERT_TRUE(t.pair(ns.p()));
    t.a.start();
    t.b.start();

    // Each listens on its own side of the pair, and each one's keep-alive finds the other online.
    const auto a_at = t.a.dial_address();
    const auto b_at = t.b.dial_address();
    ASSERT_TRUE(a_at && b_at);
    ASSERT_EQ(a_at->direct.size(), 1u);
    EXPECT_EQ(a_at->direct[0].to_string().rfind(std::string(Namespaces::kAddrA) + ":", 0), 0u) << a_at->direct[0].to_string();
    ASSERT_EQ(b_at->direct.size(), 1u);
    EXPECT_EQ(b_at->direct[0].to_string().rfind(std::string(Namespaces::kAddrB) + ":", 0), 0u) << b_at->direct[0].to_string();
    for (auto* d : {&t.a, &t.b}) {
        SCOPED_TRACE(d->name());
        EXPECT_TRUE(td_e2e::poll_until(
            [&] {
                auto ticks = d->logs("peer keepalive tick");
                return !ticks.empty() && ticks.back().value("online", 0) == 1;
            },
            60s, 200ms));
    }
}

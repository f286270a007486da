// Strangers of the test's own hold the places of A's peer port, at A's default settings: silent
// sockets, ClientHellos trickled one byte every 0.5 s, half a ClientHello, an opening frame
// trickled after TLS, a fresh key per connection; from 16 IPv4 addresses at their full share, or
// from 8 addresses of the member's own on-link IPv6 /64. While each lasts, a text copied on B, the
// paired member, is in A's history within 2 s of B's daemon having it, every time (each copy is a
// new connection of B's to A), and A's resident size grows by less than 64 MiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "adversaries.hpp"
#include "td_core/ids.hpp"
#include "td_infra/network/clipboard_adapter.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/time_budget.hpp"
#include "tdlib/p2p/types.hpp"
#include "two_daemons.hpp"

namespace two_devices_strangers_at_the_door_test {

using namespace std::chrono_literals;

namespace {

using hostile::Kind;
using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;
namespace asio = boost::asio;

// The daemon's side of connections to `port` from `sources` that it still holds open: in this
// network namespace's socket tables, local port `port`, established or half closed by the remote.
std::size_t held_from(std::uint16_t port, const std::vector<std::string>& sources) {
    std::set<asio::ip::address> from;
    for (const auto& s : sources) from.insert(asio::ip::make_address(s));
    // The tables print each 32-bit word of an address in host order.
    auto address = [](const std::string& hex) -> asio::ip::address {
        if (hex.size() == 8) {
            const auto word = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &word, 4);
            return asio::ip::address_v4(b);
        }
        asio::ip::address_v6::bytes_type b;
        for (int i = 0; i < 4; ++i) {
            const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(8 * i, 8), nullptr, 16));
            std::memcpy(b.data() + 4 * i, &word, 4);
        }
        const asio::ip::address_v6 a(b);
        return a.is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a)) : asio::ip::address(a);
    };
    std::size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto lc = local.find(':'), rc = remote.find(':');
            if (lc == std::string::npos || rc == std::string::npos) continue;
            if (std::stoul(local.substr(lc + 1), nullptr, 16) != port) continue;
            if (state != "01" && state != "08") continue;  // ESTABLISHED, CLOSE_WAIT
            if (from.contains(address(remote.substr(0, rc)))) ++n;
        }
    }
    return n;
}

// The next entry `d`'s shell hears of from `origin` ("local", "remote") that is not in `seen`: its
// id, now in `seen`, and when the event was read.
std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> arrival(DeviceUnderTest& d, const std::string& origin,
                                                                                    std::set<std::string>& seen,
                                                                                    std::chrono::milliseconds limit) {
    const auto event = d.events().wait_for(
        "clipboard.new_content",
        [&](const td_e2e::Event& p) { return p.value("origin", "") == origin && !seen.contains(p.value("entryId", "")); },
        limit);
    if (!event) return std::nullopt;
    const std::string id = (*event)["payload"].value("entryId", "");
    seen.insert(id);
    const auto at = d.events().wait_for_arrival("clipboard.new_content",
                                                [&](const td_e2e::Event& p) { return p.value("entryId", "") == id; });
    if (!at) return std::nullopt;
    return std::pair{id, *at};
}

struct Row {
    const char* name;
    Kind kind;
};

// Runs each row's adversaries from `sources` against `attacked`'s peer port while `member` copies
// three texts; then stops them and waits until the attacked daemon has let go of their sockets.
void run_rows(DeviceUnderTest& attacked, DeviceUnderTest& member, const std::vector<Row>& rows,
              const std::vector<std::string>& sources) {
    const auto at = attacked.dial_address();
    ASSERT_TRUE(at && !at->direct.empty()) << attacked.name() << " published no address";
    const auto port = at->direct.front().port;
    const tdlib::p2p::TransportConfig defaults;
    const int pid = attacked.process().pid();
    const double rss_before = td_test::status_mib(pid, "VmRSS");
    std::set<std::string> seen;  // entries the shells already heard of
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        td_test::reset_peak(pid);
        hostile::Attack attack(row.kind, sources, defaults.max_handshakes_per_source, attacked.bind_addr, port,
                               std::string(td_infra::network::clipboard_adapter::kClipboardAlpn));
        // At full force: every socket opened once, and (unless they churn, as fresh keys are turned
        // away once their handshake names them) as many held as strangers may hold.
        const std::size_t strangers_room = std::min(attack.sockets(), defaults.max_handshakes_in_flight - defaults.handshake_reserve);
        ASSERT_TRUE(td_e2e::poll_until(
            [&] {
                return attack.opened() >= static_cast<int>(attack.sockets()) &&
                       (row.kind == Kind::FreshKey || held_from(port, sources) >= strangers_room);
            },
            5s, 20ms))
            << attack.opened() << " of " << attack.sockets() << " sockets opened, " << held_from(port, sources)
            << " held by " << attacked.name();
        ::testing::Test::RecordProperty(std::string("sockets held at full force: ") + row.name, std::to_string(held_from(port, sources)));

        std::chrono::milliseconds slowest{0};
        for (int i = 0; i < 3; ++i) {
            // From the moment the member's daemon has the copy (its shell hears of it) to the moment
            // the attacked one has stored it (its shell hears of it): the way between them.
            const auto text = std::string(row.name) + ", copy " + std::to_string(i) + " " + td_core::new_random_id();
            ASSERT_GT(member.copy(text), 0);
            const auto captured = arrival(member, "local", seen, 30s);
            ASSERT_TRUE(captured) << "copy " << i << ": " << member.name() << "'s shell never heard of it";
            // Well past the bar: the member gives a copy up as offline after a few seconds.
            const auto stored = arrival(attacked, "remote", seen, 10s);
            if (!stored) {
                ADD_FAILURE() << "copy " << i << " never reached " << attacked.name();
                break;
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(stored->second - captured->second);
            slowest = std::max(slowest, took);
            EXPECT_LT(took, td_test::budget(2s)) << "copy " << i << " took " << took.count() << " ms";
            EXPECT_EQ(attacked.api().get_data("/clipboard/entries/" + stored->first)["content"], text) << "copy " << i;
        }
        ::testing::Test::RecordProperty(std::string("slowest copy ms: ") + row.name, std::to_string(slowest.count()));
        const double growth = td_test::status_mib(pid, "VmHWM") - rss_before;
        ::testing::Test::RecordProperty(std::string("resident growth MiB: ") + row.name, std::to_string(growth));
        if (td_test::kResidentSizeIsOurs) {
            EXPECT_LT(growth, 64.0);
        }

        attack.stop();
        EXPECT_TRUE(td_e2e::poll_until([&] { return held_from(port, sources) == 0; }, 30s))
            << attacked.name() << " still holds " << held_from(port, sources) << " of the strangers' sockets";
    }
}

TEST(StrangersAtTheDoor, TextsCopiedOnTheMemberArriveWithin2sWhileEachAdversaryHoldsThePeerPort) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    hostile::raise_descriptor_limit();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    // B was paired a moment ago: its first copy is, as a rule, its first connection to A as a
    // member, from an address A has not seen a member use, and gets in by taking the place a
    // stranger has held longest. Once it is in, A keeps room for that address for the later copies.
    run_rows(t.a, t.b,
             {{"ClientHello trickled 1 byte / 0.5 s", Kind::TrickledHello},
              {"silent", Kind::Silent},
              {"half a ClientHello, then silence", Kind::HalfHello},
              {"first frame trickled 1 byte / 0.5 s after TLS", Kind::TrickledFirstFrame},
              {"a fresh key per connection", Kind::FreshKey}},
             hostile::ipv4_sources(16));
}

// The attackers share the member's on-link /64 (a home IPv6 LAN): each of their addresses is a
// source of its own, and the member's is not among them.
TEST(StrangersAtTheDoor, TextsCopiedOnTheMemberArriveWithin2sWhileItsOwnIpv6PrefixTricklesHellos) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    hostile::raise_descriptor_limit();
    // prefix::1 to ::8 for the strangers, ::9 for A and ::10 for B.
    td_test::LoopbackPrefix lan(10);
    if (!lan.ok()) GTEST_FAIL() << "cannot give IPv6 addresses to lo here";
    TwoDevices t;
    t.a.bind_addr = lan.address(9);
    t.b.bind_addr = lan.address(10);
    ASSERT_TRUE(t.pair_and_start());
    run_rows(t.a, t.b, {{"ClientHello trickled from the member's own /64", Kind::TrickledHello}}, hostile::sources_in(lan, 8));
}

}  // namespace

}  // namespace two_devices_strangers_at_the_door_test

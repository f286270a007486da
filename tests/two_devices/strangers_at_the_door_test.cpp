// Strangers of the test's own hold the places of A's peer port, at A's default settings: silent
// sockets, ClientHellos trickled one byte every 0.5 s, half a ClientHello, an opening frame
// trickled after TLS, a fresh key per connection; from 16 IPv4 addresses at their full share, or
// from 8 addresses of the member's own on-link IPv6 /64. While each lasts, a text copied on B, the
// paired member, is in A's history within 2 s of B's daemon having it, every time (each copy is a
// new connection of B's to A), and A's resident size grows by less than 64 MiB. The same with B
// behind a gateway in a network namespace of its own, the strangers in its /64, /56 and /48 or at
// its IPv4 NAT address, and with B coming from addresses A has never seen it use. In each row a new
// device also pairs with A within 60 s: from another host, or on loopback from the member's own
// address (a new device behind its NAT).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "adversaries.hpp"
#include "td_core/ids.hpp"
#include "td_infra/network/clipboard_adapter.hpp"
#include "td_test/child_process.hpp"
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

// The local ports of the TCP sockets process `pid` holds open.
std::set<std::uint16_t> ports_of(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::uint16_t> ports;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in(proc + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto lc = local.find(':');
            if (lc != std::string::npos && inodes.contains(inode))
                ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(lc + 1), nullptr, 16)));
        }
    }
    return ports;
}

// The daemon's side of connections to `port` from `sources` that it still holds open: in the socket
// tables of process `pid`'s network namespace, local port `port`, established or half closed by the
// remote. Connections from `besides` (remote ports: a member's sharing the strangers' address) are
// not counted.
std::size_t held_from(int pid, std::uint16_t port, const std::vector<std::string>& sources, const std::set<std::uint16_t>& besides = {}) {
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
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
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
            if (from.contains(address(remote.substr(0, rc))) &&
                !besides.contains(static_cast<std::uint16_t>(std::stoul(remote.substr(rc + 1), nullptr, 16))))
                ++n;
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
    std::size_t per_source = 0;  // sockets from each source; 0: the group's
};

// Where the strangers are and how many of their sockets the attacked daemon holds at full force.
struct Strangers {
    std::vector<std::string> sources;
    std::string netns;           // empty: the test's own network namespace
    std::size_t per_source = 0;  // sockets from each source; 0: the handshake share of one source
    std::size_t held = 0;        // 0: every socket, up to the places open to strangers
    // Before each row: the member's next connections come from an address the attacked daemon has
    // never seen it use (the row's number given).
    std::function<void(std::size_t)> member_moves;
};

// Where a device joining the attacked daemon's space runs: another host than the strangers'.
struct JoinerHost {
    std::string netns;
    std::string bind_addr = "127.0.0.1";
};

// A new device at `host` redeems a fresh invitation of `t.a` with the right passphrase and pairs
// within 60 s.
void joiner_pairs(TwoDevices& t, const JoinerHost& host, const std::string& name) {
    DeviceUnderTest joiner(name);
    joiner.netns = host.netns;
    joiner.bind_addr = host.bind_addr;
    t.start(joiner);
    if (::testing::Test::HasFatalFailure()) return;
    const auto redeemed = t.pair_through_api(t.a, joiner);
    EXPECT_EQ(redeemed.status, 200u) << name << ": " << redeemed.answer.dump();
    const std::chrono::duration<double, std::milli> bar = td_test::budget(60s);
    EXPECT_LT(redeemed.issue_to_redeem_ms, bar.count());
    ::testing::Test::RecordProperty("pairing ms: " + name, std::to_string(static_cast<long>(redeemed.issue_to_redeem_ms)));
}

// Runs each row's adversaries from `strangers` against A's peer port while B, the member, copies
// three texts and a new device from `joiner` pairs with A; then stops them and
// waits until A has let go of their sockets. `seen`: the entries the shells have heard of, kept up
// to date.
void run_rows(TwoDevices& t, const std::vector<Row>& rows, const Strangers& strangers, const JoinerHost& joiner,
              std::set<std::string>& seen) {
    auto& attacked = t.a;
    auto& member = t.b;
    const auto& sources = strangers.sources;
    const auto at = attacked.dial_address();
    ASSERT_TRUE(at && !at->direct.empty()) << attacked.name() << " published no address";
    const auto port = at->direct.front().port;
    const tdlib::p2p::TransportConfig defaults;
    const int pid = attacked.process().pid();
    const double rss_before = td_test::status_mib(pid, "VmRSS");
    static int joined = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        SCOPED_TRACE(row.name);
        if (strangers.member_moves) strangers.member_moves(r);
        td_test::reset_peak(pid);
        std::optional<hostile::Attack> started;
        const auto per_source = row.per_source         ? row.per_source
                                : strangers.per_source ? strangers.per_source
                                                       : defaults.max_handshakes_per_source;
        // The adversaries' threads live in the namespace of the thread that starts them.
        td_e2e::in_netns(strangers.netns, [&] {
            started.emplace(row.kind, sources, per_source, attacked.bind_addr, port,
                            std::string(td_infra::network::clipboard_adapter::kClipboardAlpn));
        });
        auto& attack = *started;
        // At full force: every socket opened once, and (unless they churn, as fresh keys are turned
        // away once their handshake names them) as many held as strangers may hold.
        const std::size_t strangers_room =
            strangers.held ? strangers.held
                           : std::min(attack.sockets(), defaults.max_handshakes_in_flight - defaults.handshake_reserve);
        ASSERT_TRUE(td_e2e::poll_until(
            [&] {
                return attack.opened() >= static_cast<int>(attack.sockets()) &&
                       (row.kind == Kind::FreshKey || held_from(pid, port, sources) >= strangers_room);
            },
            5s, 20ms))
            << attack.opened() << " of " << attack.sockets() << " sockets opened, " << held_from(pid, port, sources)
            << " held by " << attacked.name();
        ::testing::Test::RecordProperty(std::string("sockets held at full force: ") + row.name, std::to_string(held_from(pid, port, sources)));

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
        joiner_pairs(t, joiner, "J" + std::to_string(++joined));
        const double growth = td_test::status_mib(pid, "VmHWM") - rss_before;
        ::testing::Test::RecordProperty(std::string("resident growth MiB: ") + row.name, std::to_string(growth));
        if (td_test::kResidentSizeIsOurs) {
            EXPECT_LT(growth, 64.0);
        }

        attack.stop();
        // The member may keep a connection of its own from the strangers' address.
        const auto strangers_held = [&] { return held_from(pid, port, sources, ports_of(member.process().pid())); };
        EXPECT_TRUE(td_e2e::poll_until([&] { return strangers_held() == 0; }, 30s))
            << attacked.name() << " still holds " << strangers_held() << " of the strangers' sockets";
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
    // A device joins in each row from 127.0.0.1, the member's own address: a new device behind a
    // member's NAT, whose handshake names a key no member has, while the strangers hold every place
    // open to them.
    std::set<std::string> seen;
    run_rows(t,
             {{"ClientHello trickled 1 byte / 0.5 s", Kind::TrickledHello},
              {"silent", Kind::Silent},
              {"half a ClientHello, then silence", Kind::HalfHello},
              {"first frame trickled 1 byte / 0.5 s after TLS", Kind::TrickledFirstFrame},
              {"a fresh key per connection", Kind::FreshKey}},
             {.sources = hostile::ipv4_sources(16)}, JoinerHost{}, seen);
}

// The attackers share the member's on-link /64 (a home IPv6 LAN): each of their addresses is a
// source of its own, and the member's is not among them.
TEST(StrangersAtTheDoor, TextsCopiedOnTheMemberArriveWithin2sWhileItsOwnIpv6PrefixTricklesHellos) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    hostile::raise_descriptor_limit();
    // prefix::1 to ::8 for the strangers, ::9 for A, ::10 for B and ::11 for the joiner.
    td_test::LoopbackPrefix lan(11);
    if (!lan.ok()) GTEST_FAIL() << "cannot give IPv6 addresses to lo here";
    TwoDevices t;
    t.a.bind_addr = lan.address(9);
    t.b.bind_addr = lan.address(10);
    ASSERT_TRUE(t.pair_and_start());
    std::set<std::string> seen;
    run_rows(t, {{"ClientHello trickled from the member's own /64", Kind::TrickledHello}}, {.sources = hostile::sources_in(lan, 8)},
             JoinerHost{.bind_addr = lan.address(11)}, seen);
}

// Three network namespaces of the test's own joined by veth pairs: A's, where A's addresses are on
// the link, and the member's site, whose addresses A reaches only through a gateway (the site
// itself), so A counts them off-link: an IPv4 address as a whole, IPv6 by /64, /56 and /48. Every
// address of the site's /48 is the site's own, and its programs may bind any of them. The third is
// another host on a network of A's own, where devices joining A's space run. Removed, with all
// they hold, when the object goes.
class OffLinkSite {
public:
    static constexpr const char* kA4 = "10.233.0.1";
    static constexpr const char* kA6 = "fd0a:233::1";
    static constexpr const char* kSite4 = "10.234.0.2";  // the member's, and the strangers' NAT
    static constexpr const char* kSite6 = "fd0b:234:0:1::1";  // the member's
    static constexpr const char* kJoiner4 = "10.233.1.2";
    static constexpr const char* kJoiner6 = "fd0a:233:1::2";

    OffLinkSite() : tag_("tdol" + std::to_string(::getpid())) {}
    ~OffLinkSite() {
        for (const auto& ns : made_) (void)run({"/usr/sbin/ip", "netns", "del", ns});
    }
    // Why namespaces cannot be made or entered here (empty when they were); a failure to set up
    // the link or its routes where they can fails the calling test.
    std::string make() {
        if (!td_test::have_tool("ip")) return "ip (iproute2) is not installed";
        const auto cannot = [](const td_test::ChildResult& r) {
            return "cannot create network namespaces here: " + (r.err.empty() ? r.out : r.err);
        };
        if (auto first = run({"/usr/sbin/ip", "netns", "add", a()}); first.exit_code != 0) return cannot(first);
        made_.push_back(a());
        if (auto enter = run({"/usr/sbin/ip", "netns", "exec", a(), "true"}); enter.exit_code != 0) return cannot(enter);
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", site()},
            {"link", "add", tag_ + "a", "netns", a(), "type", "veth", "peer", "name", tag_ + "s", "netns", site()},
            {"-n", a(), "addr", "add", std::string(kA4) + "/24", "dev", tag_ + "a"},
            {"-n", a(), "addr", "add", std::string(kA6) + "/64", "dev", tag_ + "a", "nodad"},
            {"-n", site(), "addr", "add", std::string(kSite4) + "/32", "dev", tag_ + "s"},
            {"-n", site(), "addr", "add", std::string(kSite6) + "/128", "dev", tag_ + "s", "nodad"},
            {"-n", a(), "link", "set", "lo", "up"},
            {"-n", site(), "link", "set", "lo", "up"},
            {"-n", a(), "link", "set", tag_ + "a", "up"},
            {"-n", site(), "link", "set", tag_ + "s", "up"},
            // A's routes to the site have a gateway: its addresses are off-link for A.
            {"-n", a(), "route", "add", "10.234.0.0/16", "via", kSite4, "dev", tag_ + "a", "onlink"},
            {"-n", a(), "-6", "route", "add", "fd0b:234::/48", "via", kSite6, "dev", tag_ + "a", "onlink"},
            {"-n", site(), "route", "add", "10.233.0.0/24", "dev", tag_ + "s", "src", kSite4},
            {"-n", site(), "-6", "route", "add", "fd0a:233::/64", "dev", tag_ + "s", "src", kSite6},
            {"-n", site(), "-6", "route", "add", "local", "fd0b:234::/48", "dev", "lo"},
            {"netns", "add", joiner()},
            {"link", "add", tag_ + "ja", "netns", a(), "type", "veth", "peer", "name", tag_ + "j", "netns", joiner()},
            {"-n", a(), "addr", "add", "10.233.1.1/24", "dev", tag_ + "ja"},
            {"-n", a(), "addr", "add", "fd0a:233:1::1/64", "dev", tag_ + "ja", "nodad"},
            {"-n", joiner(), "addr", "add", std::string(kJoiner4) + "/24", "dev", tag_ + "j"},
            {"-n", joiner(), "addr", "add", std::string(kJoiner6) + "/64", "dev", tag_ + "j", "nodad"},
            {"-n", joiner(), "link", "set", "lo", "up"},
            {"-n", a(), "link", "set", tag_ + "ja", "up"},
            {"-n", joiner(), "link", "set", tag_ + "j", "up"},
            {"-n", joiner(), "route", "add", "default", "via", "10.233.1.1"},
            {"-n", joiner(), "-6", "route", "add", "default", "via", "fd0a:233:1::1"},
        };
        for (const auto& s : steps) {
            std::vector<std::string> argv{"/usr/sbin/ip"};
            argv.insert(argv.end(), s.begin(), s.end());
            if (auto r = run(argv); r.exit_code != 0) {
                ADD_FAILURE() << "ip " << s[0] << " " << s[1] << " " << s[2] << ": " << r.err;
                return {};
            }
            if (s[1] == "add" && s[0] == "netns") made_.push_back(s[2]);
        }
        // The site's programs bind addresses of its /48 that no interface carries.
        if (auto r = run({"/usr/sbin/ip", "netns", "exec", site(), "sh", "-c", "echo 1 > /proc/sys/net/ipv6/ip_nonlocal_bind"});
            r.exit_code != 0)
            ADD_FAILURE() << "ip_nonlocal_bind: " << r.err;
        return {};
    }
    std::string a() const { return tag_ + "a"; }
    std::string site() const { return tag_ + "s"; }
    std::string joiner() const { return tag_ + "j"; }
    JoinerHost joiner_host(bool v6) const { return {joiner(), v6 ? kJoiner6 : kJoiner4}; }

    // The site's connections to A come from `address` of its own from now on (a new source
    // address of the member's, say). False, with the reason as a failure, where that fails.
    bool dial_from(const std::string& address) {
        const bool v6 = address.find(':') != std::string::npos;
        for (const auto& s :
             {std::vector<std::string>{"-n", site(), "addr", "add", address + (v6 ? "/128" : "/32"), "dev", tag_ + "s"},
              std::vector<std::string>{"-n", site(), v6 ? "-6" : "-4", "route", "replace", v6 ? "fd0a:233::/64" : "10.233.0.0/24", "dev",
                                       tag_ + "s", "src", address}}) {
            std::vector<std::string> argv{"/usr/sbin/ip"};
            argv.insert(argv.end(), s.begin(), s.end());
            if (v6 && s[3] == "add") argv.push_back("nodad");
            if (auto r = run(argv); r.exit_code != 0) {
                ADD_FAILURE() << "ip " << s[2] << " " << s[3] << " " << address << ": " << r.err;
                return false;
            }
        }
        return true;
    }

private:
    static td_test::ChildResult run(std::vector<std::string> argv) {
        td_test::ChildOptions o;
        o.argv = std::move(argv);
        return td_test::run_child(o, 20s);
    }
    std::string tag_;
    std::vector<std::string> made_;
};

// A pair whose member, B, lives at the off-link site; A knows B's address from the first copy on.
// Empty (with the reason as a failure) when the site was not set up, B did not pair across the
// gateway or its first copy did not arrive.
std::unique_ptr<TwoDevices> paired_across(const OffLinkSite& site, bool v6, std::set<std::string>& seen) {
    if (::testing::Test::HasFailure()) return nullptr;
    hostile::raise_descriptor_limit();
    auto t = std::make_unique<TwoDevices>();
    t->a.netns = site.a();
    t->a.bind_addr = v6 ? OffLinkSite::kA6 : OffLinkSite::kA4;
    t->b.netns = site.site();
    t->b.bind_addr = v6 ? OffLinkSite::kSite6 : OffLinkSite::kSite4;
    if (!t->pair_and_start()) {
        ADD_FAILURE() << "B did not pair with A across the gateway";
        return nullptr;
    }
    const auto text = "before the strangers " + td_core::new_random_id();
    if (t->b.copy(text) <= 0 || !arrival(t->b, "local", seen, 30s) || !arrival(t->a, "remote", seen, 30s)) {
        ADD_FAILURE() << "B's first copy did not reach A";
        return nullptr;
    }
    return t;
}

// Strangers at their full share of the networks A counts the member's off-link address in:
// silent, trickling, or done with TLS and trickling their first frame. The member is admitted
// before those shares are checked. Each copy is a new connection of B's.
const std::vector<Row> kOffLinkRows = {
    {"silent", Kind::Silent},
    {"ClientHello trickled 1 byte / 0.5 s", Kind::TrickledHello},
    {"first frame trickled 1 byte / 0.5 s after TLS", Kind::TrickledFirstFrame},
};
// Those rows, and strangers at the member's own source that send a whole ClientHello and close
// before it could be taken for a stalled one, dialling again at once: more of them (from each of two sources in a
// /64, or from one address) than the share, the places over it and the queue for those hold, so a
// member gets past them only as a member, never as one more newcomer at that source.
const std::vector<Row> kAtTheMembersSourceRows = [] {
    auto rows = kOffLinkRows;
    rows.push_back({"whole ClientHellos redialled every 0.4 s", Kind::RedialledAfterHello, 24});
    return rows;
}();

// kAtTheMembersSourceRows, each with the member coming from an address A has never seen it use, in
// a network of the site's where the strangers are: the other addresses of its new /64, or its new
// IPv4 address itself (a NAT).
void run_rows_from_new_addresses(OffLinkSite& site, TwoDevices& t, bool v6, std::set<std::string>& seen) {
    const tdlib::p2p::TransportConfig defaults;
    const auto& rows = kAtTheMembersSourceRows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::ostringstream at;
        if (v6) {
            at << "fd0b:234:0:" << std::hex << 0x10 + i << "::";
        } else {
            at << "10.234.0." << 10 + i;
        }
        const auto member = v6 ? at.str() + "1" : at.str();
        SCOPED_TRACE("the member from " + member);
        if (!site.dial_from(member)) return;
        const std::vector<std::string> sources = v6 ? std::vector{at.str() + "2", at.str() + "3"} : std::vector{member};
        run_rows(t, {rows[i]},
                 {.sources = sources,
                  .netns = site.site(),
                  .per_source = v6 ? defaults.max_handshakes_per_source : defaults.max_handshakes_per_source + defaults.handshake_reserve,
                  .held = defaults.max_handshakes_per_source},
                 site.joiner_host(v6), seen);
    }
}

// The member at the site over IPv6, the strangers at other addresses of its /64 (its own source
// for A), in other /64s of its /56 and in other /56s of its /48; then the member from new addresses
// of its own.
TEST(StrangersAtTheDoor, AMemberOffLinkGetsInWhileStrangersHoldTheSharesOfItsSixtyFourFiftySixAndFortyEight) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    OffLinkSite site;
    if (const auto why = site.make(); !why.empty()) GTEST_SKIP() << why;
    std::set<std::string> seen;
    auto t = paired_across(site, true, seen);
    ASSERT_TRUE(t);
    const tdlib::p2p::TransportConfig defaults;
    const auto per64 = defaults.max_handshakes_per_source;
    {
        // A counts them as the member's own source: its /64.
        SCOPED_TRACE("other addresses of the member's /64");
        run_rows(*t, kAtTheMembersSourceRows,
                 {.sources = {"fd0b:234:0:1::2", "fd0b:234:0:1::3"}, .netns = site.site(), .per_source = per64, .held = per64},
                 site.joiner_host(true), seen);
    }
    {
        SCOPED_TRACE("other /64s of the member's /56");
        run_rows(*t, kOffLinkRows,
                 {.sources = {"fd0b:234:0:2::1", "fd0b:234:0:3::1", "fd0b:234:0:4::1"}, .netns = site.site(), .per_source = per64,
                  .held = 2 * per64},
                 site.joiner_host(true), seen);
    }
    {
        SCOPED_TRACE("other /56s of the member's /48");
        run_rows(*t, kOffLinkRows,
                 {.sources = {"fd0b:234:0:100::1", "fd0b:234:0:200::1", "fd0b:234:0:300::1", "fd0b:234:0:400::1",
                              "fd0b:234:0:500::1"},
                  .netns = site.site(),
                  .per_source = per64,
                  .held = 4 * per64},
                 site.joiner_host(true), seen);
    }
    run_rows_from_new_addresses(site, *t, true, seen);
}

// The member behind the site's IPv4 NAT, the strangers at that very address, as many sockets as
// its share and the members' reserve hold; then the member from new addresses of its own.
TEST(StrangersAtTheDoor, AMemberBehindAnIpv4NatGetsInWhileStrangersThereHoldItsShare) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    OffLinkSite site;
    if (const auto why = site.make(); !why.empty()) GTEST_SKIP() << why;
    std::set<std::string> seen;
    auto t = paired_across(site, false, seen);
    ASSERT_TRUE(t);
    const tdlib::p2p::TransportConfig defaults;
    {
        SCOPED_TRACE("the member's NAT address");
        run_rows(*t, kAtTheMembersSourceRows,
                 {.sources = {OffLinkSite::kSite4},
                  .netns = site.site(),
                  .per_source = defaults.max_handshakes_per_source + defaults.handshake_reserve,
                  .held = defaults.max_handshakes_per_source},
                 site.joiner_host(false), seen);
    }
    run_rows_from_new_addresses(site, *t, false, seen);
}

}  // namespace

}  // namespace two_devices_strangers_at_the_door_test

// A member's knock before its ClientHello: what stands for a member at the handshake door, what
// the handshake after it must prove, and diallers and listeners that knock or not reaching each
// other.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adversaries.hpp"
#include "knock.hpp"
#include "p2p_fixture.hpp"
#include "tdlib/async/task.hpp"

namespace tests_knock_test {

using namespace p2p_test;
using namespace tdlib::p2p;
namespace detail = tdlib::p2p::detail;

namespace {

std::array<std::uint8_t, 32> seed(std::uint8_t b) {
    std::array<std::uint8_t, 32> s{};
    s.fill(b);
    return s;
}

asio::awaitable<void> serve_echo(std::shared_ptr<Endpoint> listener) {
    while (auto c = co_await listener->accept()) co_await echo_first_stream(std::move(*c));
}

hostile::Bytes bytes(const detail::KnockBytes& k) { return {k.begin(), k.end()}; }

// A socket from `source` to 127.0.0.1:`port` that sends `first` and then a whole ClientHello.
int knock_and_hello(const std::string& source, std::uint16_t port, const hostile::Bytes& first) {
    const asio::ip::tcp::endpoint from(asio::ip::make_address(source), 0), to(asio::ip::make_address("127.0.0.1"), port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto out = first;
    const auto hello = hostile::client_hello(kAlpn);
    out.insert(out.end(), hello.begin(), hello.end());
    if (::bind(fd, from.data(), from.size()) != 0 || ::connect(fd, to.data(), to.size()) != 0 ||
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the endpoint answered the ClientHello on `fd` (a TLS record came) rather than closing.
bool answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    std::uint8_t first = 0;
    return ::poll(&p, 1, 3000) > 0 && ::recv(fd, &first, 1, 0) == 1 && first == 0x16;
}

// An endpoint with one member where a stranger's ClientHello holds the one place of `held`, a
// source with no room over its share: from there, only a knock that stands gets in.
struct HeldSource {
    const std::array<std::uint8_t, 32> member_seed = seed(9);
    const EndpointId member = public_key_of(member_seed);
    const std::string held = "127.0.3.9";
    TransportConfig t;
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<Endpoint> server;
    std::uint16_t port = 0;
    int holder = -1;

    HeldSource() {
        t.max_handshakes_per_source = 1;
        t.handshake_extra_per_source = 0;
        t.handshake_waiting_per_source = 0;
        t.handshake_time_to_name = 10s;
        t.incoming_handshake_deadline = 10s;
    }
    // Binds with `t` as the test left it and lets the stranger take its place.
    void open() {
        auto cfg = config(1, t);
        cfg.is_member = [m = member](const EndpointId& r) { return r == m; };
        server = Endpoint::bind(rt.executor(), cfg).value();
        port = server->bound_port().port;
        holder = knock_and_hello(held, port, {});
        ASSERT_GE(holder, 0);
        const auto settle = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < settle && server->stats().handshakes < 1) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(server->stats().handshakes, 1u);
    }
    ~HeldSource() {
        if (holder >= 0) ::close(holder);
        if (server) server->close();
    }
};

}  // namespace

// A source holds its one place with a stranger's ClientHello, and has no room over its share: a
// stranger from there is refused; a knock gets a member's place only when a member signed it for
// this endpoint, within the window of its clock, and it was not seen before.
TEST(MemberKnock, OnlyAFreshKnockAMemberSignedForThisEndpointGetsAMembersPlace) {
    HeldSource door;
    ASSERT_NO_FATAL_FAILURE(door.open());
    const auto& member_seed = door.member_seed;
    const auto& member = door.member;
    const auto& server = door.server;
    const auto other_seed = seed(8);
    const auto other = public_key_of(other_seed);

    const auto now = detail::wall_clock_ms();
    const auto window = static_cast<std::uint64_t>(door.t.knock_window.count());
    const auto valid = bytes(detail::make_knock(member_seed, member, server->id(), now));
    auto claimed = bytes(detail::make_knock(other_seed, other, server->id(), now));
    std::copy(member.bytes.begin(), member.bytes.end(), claimed.begin() + 1);
    const struct {
        const char* name;
        hostile::Bytes knock;
        bool gets_in;
    } rows[] = {
        {"no knock", {}, false},
        {"a member's", valid, true},
        {"the same again", valid, false},
        {"a key that is no member's", bytes(detail::make_knock(other_seed, other, server->id(), now)), false},
        {"a member's key, signed by another", claimed, false},
        {"a member's, for another endpoint", bytes(detail::make_knock(member_seed, member, other, now)), false},
        {"a member's, stale", bytes(detail::make_knock(member_seed, member, server->id(), now - window - 5000)), false},
        {"a member's, from ahead", bytes(detail::make_knock(member_seed, member, server->id(), now + window + 5000)), false},
        {"a member's, just within the window", bytes(detail::make_knock(member_seed, member, server->id(), now - window + 5000)),
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = knock_and_hello(door.held, door.port, row.knock);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(answered(fd), row.gets_in);
        ::close(fd);
    }
}

namespace {

// A knock naming `member`'s key under a signature of another.
detail::KnockBytes forged_knock(const EndpointId& member, const EndpointId& target) {
    auto k = detail::make_knock(seed(8), public_key_of(seed(8)), target, detail::wall_clock_ms());
    std::copy(member.bytes.begin(), member.bytes.end(), k.begin() + 1);
    return k;
}

}  // namespace

// Knocks that name a member's key under a signature of another, from many sources at once while
// the member knocks: each of the member's knocks gets it a member's place (a stranger holds its
// source's one place), and the signatures checked for the forgeries are bounded by the checks'
// budget, however many they send.
TEST(MemberKnock, ForgedKnocksCostTheirSourcesChecksAndNeverTheMembersPlace) {
    HeldSource door;
    // Only its knock stands for the member at its address, not the address it last used.
    door.t.handshake_reserve = 0;
    // 64 checks, hardly one more while this runs; a source's own allowance is one of them.
    door.t.knock_checks_per_second = 0.01;
    door.t.knock_checks_at_once = 64;
    door.t.knock_checks_per_source = 0.01;
    ASSERT_NO_FATAL_FAILURE(door.open());
    const auto& member_seed = door.member_seed;
    const auto& member = door.member;
    const auto& server = door.server;
    const auto port = door.port;

    constexpr int kSources = 16, kEach = 12, kMemberDials = 5;
    std::atomic<int> forged_sent{0};
    std::vector<std::thread> forgers;
    for (int s = 0; s < kSources; ++s) {
        forgers.emplace_back([&, s] {
            const auto source = "127.0.4." + std::to_string(s + 1);
            for (int i = 0; i < kEach; ++i) {
                const int fd = knock_and_hello(source, port, bytes(forged_knock(member, server->id())));
                if (fd < 0) continue;
                // Answered or closed: either way its knock was taken or dropped.
                (void)answered(fd);
                ::close(fd);
                ++forged_sent;
            }
        });
    }
    for (int i = 0; i < kMemberDials; ++i) {
        hostile::Peer genuine;
        genuine.source = door.held;
        genuine.key = hostile::key_of_seed(member_seed);
        genuine.before_handshake = bytes(detail::make_knock(member_seed, member, server->id(), detail::wall_clock_ms()));
        EXPECT_TRUE(genuine.connect(port, kAlpn)) << "dial " << i;
    }
    for (auto& f : forgers) f.join();
    EXPECT_EQ(forged_sent.load(), kSources * kEach);
    const auto checked = server->stats().knocks_checked;
    EXPECT_GE(checked, std::uint64_t{kMemberDials});
    EXPECT_LE(checked, std::uint64_t{kMemberDials + 64}) << "forged knocks were checked past the checks' budget";
}

// Forgers at the member's own address, at its NAT or in its /64, knock naming its key far faster
// than a stranger may start handshakes there, while a stranger holds the address's one place:
// each of the member's own knocks among theirs still stands and gets it in.
TEST(MemberKnock, ForgedKnocksFromTheMembersOwnSourceLeaveItsKnockStanding) {
    HeldSource door;
    door.t.handshake_reserve = 0;
    ASSERT_NO_FATAL_FAILURE(door.open());
    const auto& server = door.server;
    constexpr int kMemberDials = 5, kForgedBetween = 20;
    for (int i = 0; i < kMemberDials; ++i) {
        for (int f = 0; f < kForgedBetween; ++f) {
            const int fd = knock_and_hello(door.held, door.port, bytes(forged_knock(door.member, server->id())));
            ASSERT_GE(fd, 0);
            EXPECT_FALSE(answered(fd)) << "a forged knock got a place";
            ::close(fd);
        }
        hostile::Peer genuine;
        genuine.source = door.held;
        genuine.key = hostile::key_of_seed(door.member_seed);
        genuine.before_handshake = bytes(detail::make_knock(door.member_seed, door.member, server->id(), detail::wall_clock_ms()));
        EXPECT_TRUE(genuine.connect(door.port, kAlpn)) << "dial " << i;
    }
}

// Only so many nonces are kept: a knock stamped no later than one let go of to keep that bound is
// refused, so a replay gets nowhere even once its nonce is forgotten.
TEST(MemberKnock, ANonceForgottenToKeepTheBoundStillRefusesItsReplay) {
    const auto member_seed = seed(9);
    const auto member = public_key_of(member_seed), self = public_key_of(seed(1));
    detail::KnockCheck check(std::chrono::minutes(2), 2);
    auto is_member = [member](const EndpointId& r) { return r == member; };
    const auto now = detail::wall_clock_ms();
    const auto first = detail::make_knock(member_seed, member, self, now - 3000);
    EXPECT_TRUE(check.check(first, self, now, is_member));
    EXPECT_TRUE(check.check(detail::make_knock(member_seed, member, self, now - 2000), self, now, is_member));
    EXPECT_TRUE(check.check(detail::make_knock(member_seed, member, self, now - 1000), self, now, is_member));
    EXPECT_FALSE(check.check(first, self, now, is_member));
    EXPECT_TRUE(check.check(detail::make_knock(member_seed, member, self, now), self, now, is_member));
}

// The handshake after a knock must prove the key that knocked: a stranger that sends a member's
// knock it saw and then its own key is closed, where the member itself gets in.
TEST(MemberKnock, TheHandshakeMustProveTheKeyThatKnocked) {
    const auto member_seed = seed(9);
    const auto member = public_key_of(member_seed);
    tdlib::async::Runtime rt({.worker_threads = 2});
    auto cfg = config(1);
    cfg.is_member = [member](const EndpointId& r) { return r == member; };
    auto server = Endpoint::bind(rt.executor(), cfg).value();
    const auto port = server->bound_port().port;

    hostile::Peer genuine;
    genuine.key = hostile::key_of_seed(member_seed);
    genuine.before_handshake = bytes(detail::make_knock(member_seed, member, server->id(), detail::wall_clock_ms()));
    EXPECT_TRUE(genuine.connect(port, kAlpn));

    hostile::Peer stranger;
    stranger.before_handshake = bytes(detail::make_knock(member_seed, member, server->id(), detail::wall_clock_ms()));
    EXPECT_FALSE(stranger.connect(port, kAlpn));
    server->close();
}

// Diallers that knock reach listeners that read no knock (dialling again without), and diallers
// that do not knock reach listeners that read knocks; twice, so the dial after a knock went
// unread works as well.
TEST(MemberKnock, DiallersAndListenersThatKnockOrNotReachEachOther) {
    const struct {
        const char* name;
        bool dialler_knocks, listener_reads;
    } rows[] = {
        {"both knock", true, true},
        {"a listener that reads no knock", true, false},
        {"a dialler that sends none", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tdlib::async::Runtime rt({.worker_threads = 2});
        TransportConfig td, tl;
        td.member_knocks = row.dialler_knocks;
        tl.member_knocks = row.listener_reads;
        auto dialler_cfg = config(2, td), listener_cfg = config(1, tl);
        const auto dialler_id = public_key_of(dialler_cfg.secret_seed), listener_id = public_key_of(listener_cfg.secret_seed);
        dialler_cfg.is_member = [listener_id](const EndpointId& r) { return r == listener_id; };
        listener_cfg.is_member = [dialler_id](const EndpointId& r) { return r == dialler_id; };
        auto dialler = Endpoint::bind(rt.executor(), dialler_cfg).value();
        auto listener = Endpoint::bind(rt.executor(), listener_cfg).value();
        (void)tdlib::async::spawn(rt.executor(), serve_echo(listener));
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(rt.block_on(echo_once(dialler, listener->dial_address()))) << "dial " << i;
        listener->close();
        dialler->close();
    }
}

}  // namespace tests_knock_test

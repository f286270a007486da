#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "p2p_fixture.hpp"
#include "relay_wire.hpp"
#include "sign.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/p2p/address_book.hpp"
#include "tdlib/p2p/environment.hpp"
#include "tdlib/p2p/relay.hpp"
#include "td_test/loopback_prefix.hpp"
#include "td_test/time_budget.hpp"

namespace tests_relay_test {

using namespace p2p_test;
using namespace tdlib::p2p;
using asio::awaitable;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A TCP hop in front of the relay that keeps a copy of everything it carries. With a target set,
// it rewrites the id of a dial: a relay that connects the dialler to someone else.
struct Tap {
    struct Shared {
        std::mutex mu;
        std::vector<std::uint8_t> bytes;
        std::vector<tdlib::async::AbortHandle> hops;
        // As a relay that predates dials proving the dialler's key: it closes such a link
        // unanswered at its first frame (counted here).
        bool knows_proven_dials = true;
        std::size_t proven_dials = 0;
        // As a relay whose door is full: every link closed at once, nothing read.
        bool shut = false;
        // Where its links to the relay come from (else the system picks).
        std::optional<asio::ip::address> from;
        // As a relay that does not tell an endpoint where the dials it answers come from: the
        // "connected" frame goes on without its payload.
        bool names_no_dialler = false;
    };

    explicit Tap(tdlib::async::Runtime& rt, std::uint16_t relay_port, std::optional<EndpointId> redirect = {},
                 bool knows_proven_dials = true)
        : acc(std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
        shared->knows_proven_dials = knows_proven_dials;
        task = rt.spawn(serve(acc, shared, relay_port, redirect));
    }
    std::size_t proven_dials() {
        std::lock_guard lk(shared->mu);
        return shared->proven_dials;
    }
    void shut(bool on) {
        std::lock_guard lk(shared->mu);
        shared->shut = on;
    }
    ~Tap() {
        task.abort();
        std::lock_guard lk(shared->mu);
        for (const auto& h : shared->hops) h.abort();
    }
    std::string url() const { return "relay://127.0.0.1:" + std::to_string(acc->local_endpoint().port()); }
    std::vector<std::uint8_t> seen() {
        std::lock_guard lk(shared->mu);
        return shared->bytes;
    }

    static awaitable<void> pump(std::shared_ptr<Shared> sh, tcp::socket& from, tcp::socket& to) {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
            if (ec) {
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            {
                std::lock_guard lk(sh->mu);
                sh->bytes.insert(sh->bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
            if (wec) co_return;
        }
    }

    static awaitable<void> hop(std::shared_ptr<Shared> sh, tcp::socket in, std::uint16_t relay_port,
                               std::optional<EndpointId> redirect) {
        using namespace asio::experimental::awaitable_operators;
        {
            std::lock_guard lk(sh->mu);
            if (sh->shut) co_return;
        }
        tcp::socket out(in.get_executor());
        bool names_no_dialler = false;
        {
            std::lock_guard lk(sh->mu);
            names_no_dialler = sh->names_no_dialler;
            if (sh->from) {
                out.open(sh->from->is_v6() ? tcp::v6() : tcp::v4());
                out.bind({*sh->from, 0});
            }
        }
        auto [ec] = co_await out.async_connect({asio::ip::make_address("127.0.0.1"), relay_port}, use_tuple);
        if (ec) co_return;
        // A link's first frame, proven dials counted: one is closed unanswered here when the relay
        // does not know it (a redirecting relay does not either: the dialler then dials plainly,
        // for it to redirect).
        {
            std::array<std::uint8_t, relay_wire::kHeadSize + 32> dial{};
            auto [rec, rn] = co_await asio::async_read(in, asio::buffer(dial.data(), relay_wire::kHeadSize), use_tuple);
            if (rec) co_return;
            if (dial[0] == static_cast<std::uint8_t>(relay_wire::Type::DialAs)) {
                std::lock_guard lk(sh->mu);
                ++sh->proven_dials;
                if (!sh->knows_proven_dials || redirect) co_return;  // both links close here
            }
            std::size_t n = relay_wire::kHeadSize;
            if (redirect && dial[0] == static_cast<std::uint8_t>(relay_wire::Type::Dial)) {
                auto [pec, pn] = co_await asio::async_read(in, asio::buffer(dial.data() + n, 32), use_tuple);
                if (pec) co_return;
                std::copy(redirect->bytes.begin(), redirect->bytes.end(), dial.begin() + n);
                n += 32;
            }
            auto [wec, wn] = co_await asio::async_write(out, asio::buffer(dial.data(), n), use_tuple);
            if (wec) co_return;
        }
        auto forth = pump(sh, in, out);
        auto back = names_no_dialler ? naming_no_dialler(sh, out, in) : pump(sh, out, in);
        co_await (std::move(forth) && std::move(back));
    }

    // The relay's first frame on a link, a "connected" without its payload; then the rest.
    static awaitable<void> naming_no_dialler(std::shared_ptr<Shared> sh, tcp::socket& from, tcp::socket& to) {
        std::array<std::uint8_t, relay_wire::kHeadSize> head{};
        auto [hec, hn] = co_await asio::async_read(from, asio::buffer(head), use_tuple);
        if (hec) co_return;
        if (head[0] == static_cast<std::uint8_t>(relay_wire::Type::Connected)) {
            std::vector<std::uint8_t> payload((std::size_t{head[1]} << 8) | head[2]);
            auto [pec, pn] = co_await asio::async_read(from, asio::buffer(payload), use_tuple);
            if (pec) co_return;
            head[1] = head[2] = 0;
        }
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(head), use_tuple);
        if (wec) co_return;
        co_await pump(sh, from, to);
    }

    static awaitable<void> serve(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<Shared> sh,
                                 std::uint16_t relay_port, std::optional<EndpointId> redirect) {
        for (;;) {
            auto [ec, sock] = co_await acc->async_accept(use_tuple);
            if (ec) co_return;
            auto h = tdlib::async::spawn(co_await asio::this_coro::executor, hop(sh, std::move(sock), relay_port, redirect));
            std::lock_guard lk(sh->mu);
            sh->hops.push_back(h.abort_handle());
        }
    }

    std::shared_ptr<tcp::acceptor> acc;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    tdlib::async::JoinHandle<void> task;
};

// "relay://ip:port", an IPv6 address in brackets.
std::string relay_url(const std::string& ip, std::uint16_t port) {
    const bool v6 = ip.find(':') != std::string::npos;
    return "relay://" + (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

struct RelayFixture {
    explicit RelayFixture(RelayServerConfig c = {}, std::string ip = "127.0.0.1") : listen_ip(std::move(ip)) {
        c.listen_ip = listen_ip;
        c.port = 0;
        relay = RelayServer::start(rt.executor(), c).value();
    }
    ~RelayFixture() {
        for (auto& e : endpoints) e->close();
        relay->close();
    }
    std::string url() const { return relay_url(listen_ip, relay->port()); }

    std::shared_ptr<Endpoint> endpoint(std::uint8_t seed, std::vector<std::string> relays, bool disable = false,
                                       std::function<bool(const EndpointId&)> is_member = nullptr) {
        auto c = config(seed);
        c.relay_urls = std::move(relays);
        c.disable_relays = disable;
        c.is_member = std::move(is_member);
        c.relay.retry_min = 20ms;
        auto ep = Endpoint::bind(rt.executor(), c).value();
        endpoints.push_back(ep);
        return ep;
    }

    // Waits until `ep` publishes a relay URL (registration done).
    bool registered(const std::shared_ptr<Endpoint>& ep) {
        for (int i = 0; i < 500; ++i) {
            if (!ep->dial_address().relay_urls.empty()) return true;
            rt.block_on(sleep_for(10ms));
        }
        return false;
    }

    std::string listen_ip;
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<RelayServer> relay;
    std::vector<std::shared_ptr<Endpoint>> endpoints;
};

DialAddress via_relay(const EndpointId& id, const std::string& url) {
    DialAddress d;
    d.id = id;
    d.relay_urls = {url};
    return d;
}

TEST(Relay, UrlsParse) {
    struct Case {
        const char* text;
        std::optional<RelayAddress> want;
    } cases[] = {
        {"relay://127.0.0.1:9000", RelayAddress{"127.0.0.1", 9000}},
        {"relay://relay.example.org/", RelayAddress{"relay.example.org", kDefaultRelayPort}},
        {"relay://[::1]:7", RelayAddress{"::1", 7}},
        {"relay://[fd00::2]", RelayAddress{"fd00::2", kDefaultRelayPort}},
        {"https://relay.example.org", std::nullopt},
        {"relay://", std::nullopt},
        {"relay://host:0", std::nullopt},
        {"relay://host:70000", std::nullopt},
        {"relay://host:", std::nullopt},
        {"relay://ho st", std::nullopt},
        {"relay://user@host", std::nullopt},
        {"relay://host/path", std::nullopt},
        {"relay://[::1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_relay_url(c.text), c.want) << c.text;

    EXPECT_EQ(parse_relay_list(" relay://a:1, relay://b\n").value(), (std::vector<std::string>{"relay://a:1", "relay://b"}));
    EXPECT_TRUE(parse_relay_list("").value().empty());
    EXPECT_EQ(parse_relay_list("relay://a, http://b").error(), "http://b");
}

TEST(Relay, EndpointsWithoutDirectAddressesConnectThroughItAndItSeesOnlyCiphertext) {
    RelayFixture f;
    auto a = f.endpoint(1, {});
    auto b = f.endpoint(2, {f.url()});
    ASSERT_TRUE(f.registered(b));
    EXPECT_EQ(b->dial_address().relay_urls, std::vector<std::string>{f.url()});
    EXPECT_EQ(f.relay->stats().registrations, 1u);

    Tap tap(f.rt, f.relay->port());
    const std::string marker = "plaintext-marker-3f9c1a-the-relay-must-never-see-this";
    f.rt.block_on([&]() -> awaitable<void> {
        auto to = via_relay(b->id(), tap.url());
        auto out = co_await a->connect(std::move(to), kAlpn);
        if (!out) {
            ADD_FAILURE() << out.error().to_string();
            co_return;
        }
        auto in = co_await b->accept();
        EXPECT_TRUE(in.has_value());
        if (!in) co_return;
        EXPECT_EQ(out->remote_id(), b->id());
        EXPECT_EQ(in->remote_id(), a->id());
        auto s = (co_await out->open_bi()).value();
        const std::vector<std::uint8_t> msg(marker.begin(), marker.end());
        EXPECT_TRUE(co_await s.first.write_all(msg));
        (void)s.first.finish();
        auto r = (co_await in->accept_bi()).value();
        auto got = co_await r.second.read_to_end(1024);
        EXPECT_EQ(got.value(), msg);
        EXPECT_TRUE(co_await r.first.write_all(got.value()));
        (void)r.first.finish();
        EXPECT_EQ((co_await s.second.read_to_end(1024)).value(), msg);
        out->close(0, "done");
    }());

    const auto seen = tap.seen();
    EXPECT_GT(seen.size(), 1000u);  // the handshake and the streams went this way
    const std::string carried(seen.begin(), seen.end());
    EXPECT_EQ(carried.find(marker), std::string::npos);
    EXPECT_EQ(carried.find(marker.substr(0, 16)), std::string::npos);
}

// With each dial it answers, the endpoint is told where the dialler's link to the relay came from,
// as the relay saw it (what the endpoint may count that dialler's doings by). From a relay that
// does not say, the connection comes all the same, naming no one.
TEST(Relay, AnAnsweredDialTellsTheEndpointWhereItsDiallerCameFrom) {
    const struct {
        const char* name;
        const char* relay_ip;
        const char* dialler_from;  // its link to the relay bound there; none: its own link
        bool names_no_dialler;     // the endpoint registered through a hop that drops what the relay says
        const char* told;
    } rows[] = {
        {"IPv4, from another address than the endpoint's", "127.0.0.1", "127.0.3.7", false, "127.0.3.7:0"},
        {"IPv6", "::1", nullptr, false, "[::1]:0"},
        {"a relay that does not say", "127.0.0.1", "127.0.3.7", true, "none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayFixture f({}, row.relay_ip);
        std::optional<Tap> dialler_way, endpoint_way;
        if (row.dialler_from) {
            dialler_way.emplace(f.rt, f.relay->port());
            dialler_way->shared->from = asio::ip::make_address(row.dialler_from);
        }
        if (row.names_no_dialler) {
            endpoint_way.emplace(f.rt, f.relay->port());
            endpoint_way->shared->names_no_dialler = true;
        }
        auto b = f.endpoint(2, {endpoint_way ? endpoint_way->url() : f.url()});
        ASSERT_TRUE(f.registered(b));
        auto a = f.endpoint(1, {});
        auto out = f.rt.block_on(a->connect(via_relay(b->id(), dialler_way ? dialler_way->url() : f.url()), kAlpn));
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        auto in = f.rt.block_on(b->accept());
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(in->remote_id(), a->id());
        EXPECT_TRUE(in->relayed());
        const auto told = in->relayed_from();
        EXPECT_EQ(told ? told->to_string() : "none", row.told);
    }
}

TEST(Relay, DialFailuresThroughARelayAreTold) {
    RelayFixture f;
    auto a = f.endpoint(1, {});
    auto b = f.endpoint(2, {f.url()});
    ASSERT_TRUE(f.registered(b));
    EndpointId stranger;
    stranger.bytes.fill(0x5a);
    const EndpointId c_id = public_key_of(config(3).secret_seed);

    // A relay that hands the dial for C to B: the pinned handshake refuses B.
    Tap liar(f.rt, f.relay->port(), b->id());
    auto r = f.rt.block_on(a->connect(via_relay(c_id, liar.url()), kAlpn));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConnectError::Kind::PinMismatch) << r.error().to_string();

    // An id nobody registered.
    r = f.rt.block_on(a->connect(via_relay(stranger, f.url()), kAlpn));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConnectError::Kind::Unreachable);
    EXPECT_NE(r.error().to_string().find("endpoint not registered"), std::string::npos) << r.error().to_string();

    // B still answers through the relay afterwards.
    EXPECT_TRUE(f.rt.block_on(a->connect(via_relay(b->id(), f.url()), kAlpn)).has_value());
}

TEST(Relay, DisableRelaysRemovesEveryRelay) {
    RelayFixture f;
    auto b = f.endpoint(2, {f.url()});
    ASSERT_TRUE(f.registered(b));
    auto off = f.endpoint(4, {f.url()}, true);
    f.rt.block_on(sleep_for(100ms));
    EXPECT_TRUE(off->dial_address().relay_urls.empty());
    EXPECT_EQ(f.relay->stats().registrations, 1u);  // b only

    // Nor does it dial through one.
    auto r = f.rt.block_on(off->connect(via_relay(b->id(), f.url()), kAlpn));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConnectError::Kind::NoAddress);

    auto bad = config(5);
    bad.relay_urls = {"https://relay.example"};
    EXPECT_FALSE(Endpoint::bind(f.rt.executor(), bad).has_value());
}

TEST(Relay, RegistrationNeedsTheKeyAndLapsesWhenSilent) {
    RelayServerConfig c;
    c.registration_idle = 300ms;
    RelayFixture f(c);
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const auto id = public_key_of(seed);
    std::array<std::uint8_t, 32> other{};
    other.fill(8);

    // Registers `id` signing with `key`; the relay's answer.
    auto attempt = [&](const std::array<std::uint8_t, 32>& key) -> awaitable<std::pair<relay_wire::Type, tcp::socket>> {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), f.relay->port()}, asio::use_awaitable);
        co_await relay_wire::write(s, relay_wire::Type::Register, id.bytes);
        auto ch = (co_await relay_wire::read(s, 2s)).value();
        const auto proof = detail::sign(key, relay_wire::proof_message(ch.payload, id));
        co_await relay_wire::write(s, relay_wire::Type::Proof, proof);
        auto answer = co_await relay_wire::read(s, 2s);
        co_return std::pair{answer ? answer->type : relay_wire::Type::Error, std::move(s)};
    };
    auto forged = f.rt.block_on(attempt(other));
    EXPECT_EQ(forged.first, relay_wire::Type::Error);
    EXPECT_EQ(f.relay->stats().registrations, 0u);

    auto real = f.rt.block_on(attempt(seed));
    EXPECT_EQ(real.first, relay_wire::Type::Registered);
    EXPECT_EQ(f.relay->stats().registrations, 1u);
    // No pings: the relay drops it.
    for (int i = 0; i < 300 && f.relay->stats().registrations != 0; ++i) f.rt.block_on(sleep_for(10ms));
    EXPECT_EQ(f.relay->stats().registrations, 0u);
}

TEST(Relay, ConnectionsAreCappedPerClient) {
    RelayServerConfig c;
    c.max_connections_per_client = 3;
    RelayFixture f(c);
    f.rt.block_on([&]() -> awaitable<void> {
        std::vector<tcp::socket> held;
        for (int i = 0; i < 3; ++i) {
            held.emplace_back(co_await asio::this_coro::executor);
            co_await held.back().async_connect({asio::ip::make_address("127.0.0.1"), f.relay->port()},
                                               asio::use_awaitable);
        }
        for (int i = 0; i < 300 && f.relay->stats().connections < 3; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(f.relay->stats().connections, 3u);
        // The fourth is closed: at once on a first frame other than a proven dial, and silent once its
        // window for one is over.
        tcp::socket extra(co_await asio::this_coro::executor);
        co_await extra.async_connect({asio::ip::make_address("127.0.0.1"), f.relay->port()}, asio::use_awaitable);
        std::array<std::uint8_t, 1> b{};
        auto [ec, n] = co_await extra.async_read_some(asio::buffer(b), use_tuple);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        // Closing one makes room again.
        held.pop_back();
        for (int i = 0; i < 300 && f.relay->stats().connections > 2; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(f.relay->stats().connections, 2u);
    }());
}

// The soft limit on open files raised to the hard one.
rlimit raise_file_limit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    return lim;
}

// A raw client of the test's own on one loopback address: links opened from `ip`, registrations
// signed with fresh keys.
struct Client {
    std::string ip;
    std::uint16_t relay_port;
    std::vector<tcp::socket> held;
    std::uint32_t next_seed;
    std::string relay_ip = "127.0.0.1";
    // The first payload byte of the last registered answer.
    std::uint8_t registered_bits = 0;

    awaitable<std::optional<tcp::socket>> link() {
        tcp::socket s(co_await asio::this_coro::executor);
        const auto from = asio::ip::make_address(ip);
        s.open(from.is_v6() ? tcp::v6() : tcp::v4());
        s.bind({from, 0});
        auto [ec] = co_await s.async_connect({asio::ip::make_address(relay_ip), relay_port}, use_tuple);
        if (ec) co_return std::nullopt;
        co_return std::move(s);
    }
    // The relay's answer to a registration under a fresh key; the link is held when registered.
    static std::array<std::uint8_t, 32> seed_of(std::uint32_t n) {
        std::array<std::uint8_t, 32> seed{};
        std::memcpy(seed.data(), &n, sizeof n);
        return seed;
    }
    // The id register_one() registers next.
    EndpointId next_id() const { return public_key_of(seed_of(next_seed)); }
    awaitable<relay_wire::Type> register_one() {
        auto started = co_await start_registration();
        if (!started) co_return relay_wire::Type::Error;
        co_return co_await finish_registration(std::move(*started));
    }
    // A registration under a fresh key up to the relay's challenge: its link and the proof it owes.
    struct Registering {
        tcp::socket link;
        std::array<std::uint8_t, 64> proof;
    };
    awaitable<std::optional<Registering>> start_registration() {
        auto s = co_await link();
        if (!s) co_return std::nullopt;
        const auto seed = seed_of(next_seed++);
        const auto id = public_key_of(seed);
        if (!co_await relay_wire::write(*s, relay_wire::Type::Register, id.bytes)) co_return std::nullopt;
        auto ch = co_await relay_wire::read(*s, 5s);
        if (!ch) co_return std::nullopt;
        const auto proof = detail::sign(seed, relay_wire::proof_message(ch->payload, id));
        co_return Registering{std::move(*s), proof};
    }
    // ... and on from there: the relay's answer to the proof.
    awaitable<relay_wire::Type> finish_registration(Registering r) {
        (void)co_await relay_wire::write(r.link, relay_wire::Type::Proof, r.proof);
        auto answer = co_await relay_wire::read(r.link, 5s);
        if (!answer) co_return relay_wire::Type::Error;
        if (answer->type == relay_wire::Type::Registered) {
            registered_bits = answer->payload.empty() ? 0 : answer->payload[0];
            held.push_back(std::move(r.link));
        }
        co_return answer->type;
    }
    // Opens `n` silent links and holds them (the relay closes those over its caps at once).
    awaitable<void> open_links(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (auto s = co_await link()) held.push_back(std::move(*s));
    }
};

// 64 addresses registering all they can and holding every other link they may; then as many
// addresses again filling the links. A client from another address still registers, and the
// relay holds no more than its caps.
TEST(Relay, ManyAddressesCannotFillIt) {
    // Both ends of every link live in this process.
    const auto lim = raise_file_limit();
    const RelayServerConfig defaults;
    RelayFixture f;
    std::vector<std::unique_ptr<Client>> clients;
    const auto add_client = [&](std::string ip) {
        clients.push_back(std::make_unique<Client>(Client{std::move(ip), f.relay->port(), {},
                                                          static_cast<std::uint32_t>(clients.size()) << 16}));
        return clients.back().get();
    };

    for (int a = 0; a < 64; ++a) {
        auto* c = add_client("127.0.0." + std::to_string(2 + a));
        std::size_t registered = 0;
        for (;;) {
            const auto answer = f.rt.block_on(c->register_one());
            if (answer != relay_wire::Type::Registered) break;
            ++registered;
        }
        ASSERT_EQ(registered, defaults.max_registrations_per_client) << c->ip;
        // More than the address may hold: the rest are closed at once.
        f.rt.block_on(c->open_links(defaults.max_connections_per_client - registered + 4));
    }
    EXPECT_EQ(f.relay->stats().registrations, 64 * defaults.max_registrations_per_client);
    EXPECT_LE(f.relay->stats().connections, 64 * defaults.max_connections_per_client);

    auto genuine = f.endpoint(0x51, {f.url()});
    EXPECT_TRUE(f.registered(genuine));

    // Addresses enough to take every link there is: the newest evict the largest holders' oldest
    // links, never the genuine endpoint's single registration.
    if (lim.rlim_cur >= 2 * defaults.max_connections + 512) {
        for (int a = 0; a < 64; ++a) {
            auto* c = add_client("127.0.1." + std::to_string(2 + a));
            f.rt.block_on(c->open_links(defaults.max_connections_per_client));
        }
        auto* late = add_client("127.0.2.1");
        EXPECT_EQ(f.rt.block_on(late->register_one()), relay_wire::Type::Registered);
        EXPECT_FALSE(genuine->dial_address().relay_urls.empty());
        // Links are taken in the order they came: all before the late one are counted by now.
        EXPECT_LE(f.relay->stats().connections, defaults.max_connections);
    } else {
        for (auto& c : clients) c->held.clear();
        GTEST_SKIP() << "descriptor limit " << lim.rlim_cur << " too low to fill every link; the rest is skipped";
    }
    for (auto& c : clients) c->held.clear();
}

// Whether the relay has closed `s` (nothing is sent on a silent link).
bool closed_by_relay(tcp::socket& s) {
    std::uint8_t b = 0;
    const auto n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// At the link cap, with networks holding as many links each, a newcomer takes a link of the address
// holding the most within its own network, not of another network's registered endpoint.
TEST(Relay, AtTheCapARegisteredEndpointsLinksAreNotTheOnesTaken) {
    RelayServerConfig c;
    c.max_connections = 6;
    RelayFixture f(c);
    const auto port = f.relay->port();
    Client endpoint{"127.0.0.1", port, {}, 1};
    ASSERT_EQ(f.rt.block_on(endpoint.register_one()), relay_wire::Type::Registered);
    f.rt.block_on(endpoint.open_links(2));  // as answering links before their first frame
    Client a{"127.0.5.1", port, {}, 100};
    f.rt.block_on(a.open_links(2));
    Client b{"127.0.5.2", port, {}, 200};
    f.rt.block_on(b.open_links(1));
    auto counted = [&](std::size_t n) {
        for (int i = 0; i < 300 && f.relay->stats().connections != n; ++i) f.rt.block_on(sleep_for(10ms));
        return f.relay->stats().connections == n;
    };
    ASSERT_TRUE(counted(6));
    Client late{"127.0.5.3", port, {}, 300};
    f.rt.block_on(late.open_links(1));
    for (int i = 0; i < 300 && !closed_by_relay(a.held.front()); ++i) f.rt.block_on(sleep_for(10ms));
    EXPECT_TRUE(closed_by_relay(a.held.front())) << "the largest stranger's oldest link makes room";
    for (auto& s : endpoint.held) EXPECT_FALSE(closed_by_relay(s));
    EXPECT_EQ(f.relay->stats().registrations, 1u);
    EXPECT_TRUE(counted(6));
}

// A stranger who knows a registered id dials it again and again and holds every spliced pair:
// once answered, a dial no longer waits, so the endpoint's next dialler is still put through.
TEST(Relay, AnsweredDialsNoLongerCountAsWaiting) {
    const RelayServerConfig defaults;
    RelayFixture f;
    Client listener{"127.0.0.2", f.relay->port(), {}, 0x7100};
    // From two addresses, keeping within each one's rate of new dials.
    Client strangers[] = {{"127.0.0.3", f.relay->port(), {}, 0}, {"127.0.0.4", f.relay->port(), {}, 0}};
    std::size_t dials = 0;
    const auto id = listener.next_id();
    ASSERT_EQ(f.rt.block_on(listener.register_one()), relay_wire::Type::Registered);

    // One dial answered by the listener: the dialler's answer once both links are spliced.
    auto dial = [&]() -> awaitable<relay_wire::Type> {
        auto& stranger = strangers[dials++ % 2];
        auto s = co_await stranger.link();
        if (!s || !co_await relay_wire::write(*s, relay_wire::Type::Dial, id.bytes)) co_return relay_wire::Type::Error;
        // The control link carries the dial's token; a first pong may come before it.
        std::optional<relay_wire::Frame> incoming;
        while (!incoming) {
            auto f = co_await relay_wire::read(listener.held.front(), 5s);
            if (!f) co_return relay_wire::Type::Error;
            if (f->type == relay_wire::Type::Incoming) incoming = std::move(*f);
        }
        auto answer = co_await listener.link();
        if (!answer || !co_await relay_wire::write(*answer, relay_wire::Type::Accept, incoming->payload))
            co_return relay_wire::Type::Error;
        auto got = co_await relay_wire::read(*s, 5s);
        if (!got) co_return relay_wire::Type::Error;
        if (got->type == relay_wire::Type::Connected) {
            stranger.held.push_back(std::move(*s));
            listener.held.push_back(std::move(*answer));
        }
        co_return got->type;
    };
    for (std::size_t i = 0; i < defaults.max_pending_dials_per_endpoint + 4; ++i)
        ASSERT_EQ(f.rt.block_on(dial()), relay_wire::Type::Connected) << "dial " << i;
    EXPECT_EQ(f.relay->stats().splices, defaults.max_pending_dials_per_endpoint + 4);
    listener.held.clear();
    for (auto& c : strangers) c.held.clear();
}

// Dials an endpoint never answers: each dialler address holds a share of the endpoint's waiting
// dials, strangers all but the members' reserve, and once all of those wait, a newcomer from
// another address is refused until the dial that has waited longest had the endpoint's time to
// answer it; then it takes that dial's place.
TEST(Relay, AnEndpointsWaitingDialsAreAdmittedByDiallerAddress) {
    RelayServerConfig c;
    c.dial_answer_time = 2s;
    RelayFixture f(c);
    Client listener{"127.0.0.2", f.relay->port(), {}, 0x7200};
    const auto id = listener.next_id();
    ASSERT_EQ(f.rt.block_on(listener.register_one()), relay_wire::Type::Registered);
    // A dial from `c`: "waiting" once the endpoint is told of it (the link then held), else the
    // relay's refusal.
    auto dial = [&](Client& c) -> awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto s = co_await c.link();
        if (!s || !co_await relay_wire::write(*s, relay_wire::Type::Dial, id.bytes)) co_return "no link";
        auto from_listener = relay_wire::read(listener.held.front(), 5s);
        auto from_dialler = relay_wire::read(*s, 5s);
        auto first = co_await (std::move(from_listener) || std::move(from_dialler));
        if (first.index() == 0) {
            const auto& incoming = std::get<0>(first);
            if (!incoming || incoming->type != relay_wire::Type::Incoming) co_return "no incoming";
            c.held.push_back(std::move(*s));
            co_return "waiting";
        }
        const auto& answer = std::get<1>(first);
        if (!answer) co_return answer.error();
        co_return std::string(answer->payload.begin(), answer->payload.end());
    };
    const auto share = c.pending_dials_per_dialler;
    const auto strangers = c.max_pending_dials_per_endpoint - c.member_dials_per_endpoint;
    ASSERT_EQ(strangers % share, 0u);
    std::vector<std::unique_ptr<Client>> diallers;
    for (std::size_t i = 0; i * share < strangers + share; ++i)
        diallers.push_back(std::make_unique<Client>(Client{"127.0.4." + std::to_string(i + 1), f.relay->port(), {}, 0}));
    const auto start = std::chrono::steady_clock::now();
    auto& first = *diallers.front();
    for (std::size_t k = 0; k < share; ++k) ASSERT_EQ(f.rt.block_on(dial(first)), "waiting") << k;
    EXPECT_EQ(f.rt.block_on(dial(first)), "too many dials waiting for this endpoint");
    for (std::size_t i = 1; i + 1 < diallers.size(); ++i)
        for (std::size_t k = 0; k < share; ++k) ASSERT_EQ(f.rt.block_on(dial(*diallers[i])), "waiting") << i << "/" << k;
    // All wait, none for long: the newcomer is refused, and no dial is dropped.
    auto& late = *diallers.back();
    EXPECT_EQ(f.rt.block_on(dial(late)), "too many dials waiting for this endpoint");
    ASSERT_LT(std::chrono::steady_clock::now() - start, c.dial_answer_time) << "too slow to see the refusal in time";
    EXPECT_FALSE(closed_by_relay(first.held.front()));
    // Past the first dial's time: the newcomer is put through, and the first dial is dropped.
    const auto past = start + c.dial_answer_time + 200ms - std::chrono::steady_clock::now();
    f.rt.block_on(sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(past)));
    EXPECT_EQ(f.rt.block_on(dial(late)), "waiting");
    auto dropped = f.rt.block_on(relay_wire::read(first.held.front(), 5s));
    ASSERT_FALSE(dropped);
    EXPECT_NE(dropped.error(), "relay link timed out") << "the dial that waited longest is still open";
    for (auto& d : diallers) d->held.clear();
    listener.held.clear();
}

// A dial the endpoint never answers ends at its deadline, counted from when it was admitted, with
// the relay's word for it.
TEST(Relay, ADialTheEndpointNeverAnswersIsToldSoAtItsDeadline) {
    RelayServerConfig c;
    c.handshake_timeout = 300ms;
    RelayFixture f(c);
    Client listener{"127.0.0.2", f.relay->port(), {}, 0x7300};
    Client dialler{"127.0.0.3", f.relay->port(), {}, 0};
    const auto id = listener.next_id();
    ASSERT_EQ(f.rt.block_on(listener.register_one()), relay_wire::Type::Registered);
    auto dial = [&]() -> awaitable<std::string> {
        auto s = co_await dialler.link();
        if (!s || !co_await relay_wire::write(*s, relay_wire::Type::Dial, id.bytes)) co_return "no link";
        // Well past the deadline: only the relay's answer ends the wait in time.
        auto answer = co_await relay_wire::read(*s, 10s);
        if (!answer) co_return answer.error();
        co_return std::string(answer->payload.begin(), answer->payload.end());
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.rt.block_on(dial()), "endpoint did not answer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.handshake_timeout);
    listener.held.clear();
}

// Registrations that never send their proof: one address holds a few at once, and the rest of
// its attempts are refused while another address still registers.
TEST(Relay, UnprovenRegistrationsAreHeldToAShareOfTheirAddress) {
    const RelayServerConfig defaults;
    RelayFixture f;
    Client stalling{"127.0.0.6", f.relay->port(), {}, 0};
    std::array<std::uint8_t, 32> id{};
    auto stall = [&]() -> awaitable<relay_wire::Type> {
        auto s = co_await stalling.link();
        if (!s || !co_await relay_wire::write(*s, relay_wire::Type::Register, id)) co_return relay_wire::Type::Error;
        auto answer = co_await relay_wire::read(*s, 5s);
        if (!answer) co_return relay_wire::Type::Error;
        stalling.held.push_back(std::move(*s));
        co_return answer->type;
    };
    for (std::size_t i = 0; i < defaults.unproven_registrations_per_client; ++i) {
        id[0] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(f.rt.block_on(stall()), relay_wire::Type::Challenge) << i;
    }
    EXPECT_EQ(f.rt.block_on(stall()), relay_wire::Type::Error);
    auto genuine = f.endpoint(0x52, {f.url()});
    EXPECT_TRUE(f.registered(genuine));
    stalling.held.clear();
}

// Dial frames from one address: past its burst of new dials it is refused, while a dial from
// another address is still put through.
TEST(Relay, NewDialsAreBoundPerDiallerAddress) {
    const RelayServerConfig defaults;
    RelayFixture f;
    auto device = f.endpoint(2, {f.url()});
    ASSERT_TRUE(f.registered(device));
    Client dialler{"127.0.0.5", f.relay->port(), {}, 0};
    // The relay's answer to one dial, the link held when put through.
    auto dial = [&]() -> awaitable<std::string> {
        auto s = co_await dialler.link();
        if (!s || !co_await relay_wire::write(*s, relay_wire::Type::Dial, device->id().bytes)) co_return "no link";
        auto got = co_await relay_wire::read(*s, 5s);
        if (!got) co_return got.error();
        if (got->type == relay_wire::Type::Connected) {
            dialler.held.push_back(std::move(*s));
            co_return "connected";
        }
        co_return std::string(got->payload.begin(), got->payload.end());
    };
    std::size_t through = 0;
    std::string refused;
    for (int i = 0; i < 64 && refused.empty(); ++i) {
        auto answer = f.rt.block_on(dial());
        if (answer == "connected") ++through;
        else refused = answer;
        // The device's handshakes time out on silent links; the dialler's links go back.
        if (dialler.held.size() >= 8) dialler.held.clear();
    }
    EXPECT_EQ(refused, "too many dials from this address");
    EXPECT_GE(through, static_cast<std::size_t>(defaults.dial_burst));
    auto other = f.endpoint(3, {});
    EXPECT_TRUE(f.rt.block_on(other->connect(via_relay(device->id(), f.url()), kAlpn)).has_value());
}

// A dial of `to` from `c` that proves the key of `seed`, sent up to its proof; the link is
// returned for the relay's answer.
awaitable<std::optional<tcp::socket>> dial_as(Client& c, const EndpointId& to, std::uint32_t seed) {
    auto s = co_await c.link();
    if (!s) co_return std::nullopt;
    const auto secret = Client::seed_of(seed);
    const auto me = public_key_of(secret);
    std::vector<std::uint8_t> first(to.bytes.begin(), to.bytes.end());
    first.insert(first.end(), me.bytes.begin(), me.bytes.end());
    if (!co_await relay_wire::write(*s, relay_wire::Type::DialAs, first)) co_return std::nullopt;
    auto challenge = co_await relay_wire::read(*s, 5s);
    if (!challenge || challenge->type != relay_wire::Type::Challenge) co_return std::nullopt;
    const auto sig = detail::sign(secret, relay_wire::dial_proof_message(challenge->payload, to));
    if (!co_await relay_wire::write(*s, relay_wire::Type::Proof, sig)) co_return std::nullopt;
    co_return std::move(s);
}

// A plain dial of `to` from `c`; the link is held by `c` unless the relay refused it at once.
awaitable<std::string> dial_held(Client& c, const EndpointId& to) {
    auto s = co_await c.link();
    if (!s || !co_await relay_wire::write(*s, relay_wire::Type::Dial, to.bytes)) co_return "no link";
    auto got = co_await relay_wire::read(*s, 150ms);
    if (!got && got.error() == "relay link timed out") {
        c.held.push_back(std::move(*s));
        co_return "waiting";
    }
    if (!got) co_return got.error();
    co_return std::string(got->payload.begin(), got->payload.end());
}

// The token of the next dial announced on `control` (skipping pongs) within `limit`.
awaitable<std::optional<std::vector<std::uint8_t>>> next_announced(tcp::socket& control, std::chrono::milliseconds limit) {
    for (;;) {
        auto f = co_await relay_wire::read(control, limit);
        if (!f) co_return std::nullopt;
        if (f->type == relay_wire::Type::Incoming) co_return std::move(f->payload);
    }
}

// The dial announced with `token`, claimed by a link from `c`: the answering link, once the relay
// put it through.
awaitable<std::optional<tcp::socket>> answer(Client& c, const std::vector<std::uint8_t>& token) {
    auto link = co_await c.link();
    if (!link || !co_await relay_wire::write(*link, relay_wire::Type::Accept, token)) co_return std::nullopt;
    auto got = co_await relay_wire::read(*link, 5s);
    if (!got || got->type != relay_wire::Type::Connected) co_return std::nullopt;
    co_return std::move(link);
}

// The next dial announced on `control` within `limit`, claimed by a link from `c`: its token and
// the answering link.
awaitable<std::optional<std::pair<std::vector<std::uint8_t>, tcp::socket>>> answer_next(Client& c, tcp::socket& control,
                                                                                           std::chrono::milliseconds limit) {
    auto token = co_await next_announced(control, limit);
    if (!token) co_return std::nullopt;
    auto link = co_await answer(c, *token);
    if (!link) co_return std::nullopt;
    co_return std::make_pair(std::move(*token), std::move(*link));
}

// Reads what `control` carries until it is quiet for a while.
awaitable<void> drain(tcp::socket& control) {
    for (;;) {
        auto f = co_await relay_wire::read(control, 200ms);
        if (!f) co_return;
    }
}

awaitable<bool> write_all(tcp::socket& s, const std::vector<std::uint8_t>& bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

awaitable<bool> read_all(tcp::socket& s, std::vector<std::uint8_t>& bytes) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Writes `size` bytes into `from` while reading them at `to`: whether they all arrived as sent.
awaitable<bool> stream_through(tcp::socket& from, tcp::socket& to, std::size_t size) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::uint8_t> sent(size), got(size);
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
    auto writing = write_all(from, sent);
    auto reading = read_all(to, got);
    auto both = std::move(writing) && std::move(reading);
    const auto [written, read] = co_await std::move(both);
    co_return written && read && got == sent;
}

// `n` pairs dialled by `dialler` to `device` (registered as `id`, its control link held first) and
// spliced: the dialler's ends into `near`, the device's into `far` (fewer where one failed).
void splice_pairs(RelayFixture& f, Client& device, Client& dialler, const EndpointId& id, std::size_t n,
                  std::vector<tcp::socket>& near, std::vector<tcp::socket>& far) {
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(f.rt.block_on(dial_held(dialler, id)), "waiting");
        auto answered = f.rt.block_on(answer_next(device, device.held.front(), 5s));
        ASSERT_TRUE(answered);
        const auto told = f.rt.block_on(relay_wire::read(dialler.held.back(), 5s));
        ASSERT_TRUE(told && told->type == relay_wire::Type::Connected);
        near.push_back(std::move(dialler.held.back()));
        dialler.held.pop_back();
        far.push_back(std::move(answered->second));
    }
}

// Spliced pairs hold a large copy buffer only while bytes stream through them: pairs that carry
// nothing, or a few bytes at a time, hold none; what streams arrives whole both ways at once; and
// a stream's buffers are given back once it ends.
TEST(Relay, SplicesHoldCopyBuffersOnlyWhileBytesStream) {
    RelayFixture f;
    Client device{"127.0.0.2", f.relay->port(), {}, 0x7300};
    Client dialler{"127.0.0.3", f.relay->port(), {}, 0};
    const auto id = device.next_id();
    ASSERT_EQ(f.rt.block_on(device.register_one()), relay_wire::Type::Registered);
    std::vector<tcp::socket> near, far;  // the dialler's and the device's end of each pair
    constexpr std::size_t kPairs = 4;
    splice_pairs(f, device, dialler, id, kPairs, near, far);
    ASSERT_EQ(near.size(), kPairs);
    ASSERT_EQ(f.relay->stats().splices, kPairs);
    const auto held_none = [&] {
        for (int i = 0; i < 200 && f.relay->stats().copy_buffer_bytes != 0; ++i) f.rt.block_on(sleep_for(10ms));
        return f.relay->stats().copy_buffer_bytes;
    };
    EXPECT_EQ(held_none(), 0u) << "pairs that carry nothing";

    for (auto& [from, to] : {std::pair{&near[0], &far[0]}, std::pair{&far[0], &near[0]}})
        EXPECT_TRUE(f.rt.block_on(stream_through(*from, *to, 100)));
    EXPECT_EQ(held_none(), 0u) << "a few bytes at a time";

    // Streams both ways on one pair and one way on another, at once.
    const auto streams = [&]() -> awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto forth = stream_through(near[1], far[1], 3 << 20);
        auto back = stream_through(far[1], near[1], 3 << 20);
        auto other = stream_through(near[2], far[2], (1 << 20) + 7);
        auto all = std::move(forth) && std::move(back) && std::move(other);
        const auto [a, b, c] = co_await std::move(all);
        co_return a && b && c;
    };
    EXPECT_TRUE(f.rt.block_on(streams()));
    EXPECT_EQ(held_none(), 0u) << "once the streams ended";
    EXPECT_EQ(f.relay->stats().splices, kPairs);
}

// Pairs whose far side stops reading while their near side writes on: together they hold no more
// large copy buffers than the relay's few (the rest wait with small ones), a pair beside them still
// streams whole, and each stalled pair is closed once its copy has waited its time for the reader.
TEST(Relay, SplicesWhoseReadersStopReadingHoldFewBuffersAndAreClosed) {
    RelayServerConfig c;
    c.copy_buffers = 2;
    c.splice_stall = 500ms;
    RelayFixture f(c);
    Client device{"127.0.0.2", f.relay->port(), {}, 0x7400};
    Client dialler{"127.0.0.3", f.relay->port(), {}, 0};
    const auto id = device.next_id();
    ASSERT_EQ(f.rt.block_on(device.register_one()), relay_wire::Type::Registered);
    std::vector<tcp::socket> near, far;
    constexpr std::size_t kStalled = 4;
    splice_pairs(f, device, dialler, id, kStalled + 1, near, far);
    ASSERT_EQ(near.size(), kStalled + 1);
    // The near sides of the first pairs write until the relay closes them; their far sides never read.
    auto ended = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<tdlib::async::JoinHandle<void>> writers;
    for (std::size_t i = 0; i < kStalled; ++i)
        writers.push_back(f.rt.spawn([](tcp::socket& s, std::shared_ptr<std::atomic<std::size_t>> ended) -> awaitable<void> {
            const std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
            for (;;) {
                auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), use_tuple);
                if (ec) break;
            }
            ++*ended;
        }(near[i], ended)));
    std::size_t most = 0;
    const auto sample = [&] { most = std::max(most, f.relay->stats().copy_buffer_bytes); };
    const auto streamed = f.rt.block_on([&]() -> awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto forth = stream_through(near[kStalled], far[kStalled], 2 << 20);
        auto back = stream_through(far[kStalled], near[kStalled], 2 << 20);
        auto both = std::move(forth) && std::move(back);
        const auto [a, b] = co_await std::move(both);
        co_return a && b;
    }());
    EXPECT_TRUE(streamed) << "a pair beside the stalled ones";
    for (int i = 0; i < 1000 && *ended < kStalled; ++i) {
        sample();
        f.rt.block_on(sleep_for(5ms));
    }
    EXPECT_EQ(*ended, kStalled) << "stalled pairs still open";
    EXPECT_EQ(f.relay->stats().stalled_splices, kStalled);
    EXPECT_LE(most, c.copy_buffers * 64 * 1024);
    for (int i = 0; i < 300 && f.relay->stats().splices > 1; ++i) f.rt.block_on(sleep_for(10ms));
    EXPECT_EQ(f.relay->stats().splices, 1u) << "the pair that streamed is kept";
    EXPECT_EQ(f.relay->stats().copy_buffer_bytes, 0u);
    writers.clear();
}

// Whether the relay has read what was sent on the control link `control` so far: it reads a
// ping after it, and answers (frames before the pong are skipped).
awaitable<bool> all_read(tcp::socket& control) {
    if (!co_await relay_wire::write(control, relay_wire::Type::Ping)) co_return false;
    for (;;) {
        auto fr = co_await relay_wire::read(control, 5s);
        if (!fr) co_return false;
        if (fr->type == relay_wire::Type::Pong) co_return true;
    }
}

// `n` keys no one holds, from `seed` on.
std::vector<EndpointId> made_up_keys(std::uint32_t seed, std::size_t n) {
    std::vector<EndpointId> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(public_key_of(Client::seed_of(seed + static_cast<std::uint32_t>(i))));
    return keys;
}

// Tells `keys` as members' on a registration's control link; true once the relay has read them
// (it answers the ping sent after them).
awaitable<bool> tell_members(tcp::socket& control, const std::vector<EndpointId>& keys) {
    const auto payloads = relay_wire::members_payloads(keys);
    for (const auto& p : payloads)
        if (!co_await relay_wire::write(control, relay_wire::Type::Members, p)) co_return false;
    co_return co_await all_read(control);
}

// A member's address, shared with strangers as behind one NAT, and its key.
const std::string nat = "127.0.9.9";
constexpr std::uint32_t member_seed = 0x9200;

// The member `m` dials the device `device` (registered as `id`, its control link held first)
// proving the key of `seed`; the device answers and vouches for it: the key is a member's.
awaitable<void> vouch_member(Client& m, Client& device, const EndpointId& id, std::uint32_t seed) {
    auto& control = device.held.front();
    auto dial = co_await dial_as(m, id, seed);
    auto a = co_await answer_next(device, control, 5s);
    if (!dial || !a) {
        ADD_FAILURE() << "the first dial did not get through";
        co_return;
    }
    auto got = co_await relay_wire::read(*dial, 5s);
    EXPECT_TRUE(got && got->type == relay_wire::Type::Connected);
    (void)co_await relay_wire::write(control, relay_wire::Type::Vouch, a->first);
    (void)co_await all_read(control);
}

// A member whose device vouched for its key dials from an address strangers share with it (one
// NAT address): whatever they hold there, its proven dial reaches the device. The strangers hold
// every link of the address (silent, or plain dials and their splices), its rate and share of new
// dials, or its places among the device's waiting dials (and go on dialling from there).
TEST(Relay, AVouchedKeysProvenDialGetsThroughStrangersAtItsAddress) {
    const RelayServerConfig defaults;
    enum class Adversary { SilentLinks, SplicedLinks, DialsAtShare, WaitingAtDevice };
    const struct {
        const char* name;
        Adversary how;
    } rows[] = {
        {"silent links at the address's cap", Adversary::SilentLinks},
        {"splices and a waiting dial at the address's cap", Adversary::SplicedLinks},
        {"dials of their own at the address's rate and share", Adversary::DialsAtShare},
        {"the device's waiting dials, from the address and others", Adversary::WaitingAtDevice},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayFixture f;
        const auto port = f.relay->port();
        Client device{"127.0.0.2", port, {}, 0x9100};
        const auto id = device.next_id();
        ASSERT_EQ(f.rt.block_on(device.register_one()), relay_wire::Type::Registered);
        EXPECT_TRUE(device.registered_bits & relay_wire::kTakesProvenDials);
        auto& control = device.held.front();
        Client member{nat, port, {}, 0};
        Client stranger{nat, port, {}, 0x9300};
        std::vector<std::unique_ptr<Client>> others;
        std::vector<EndpointId> own;  // the strangers' endpoints

        // The member's first proven dial, answered and vouched for: its key is a member's.
        f.rt.block_on(vouch_member(member, device, id, member_seed));
        for (int i = 0; i < 300 && f.relay->stats().connections > 1; ++i) f.rt.block_on(sleep_for(10ms));

        f.rt.block_on([&]() -> awaitable<void> {
            switch (row.how) {
                case Adversary::SilentLinks:
                    co_await stranger.open_links(defaults.max_connections_per_client);
                    break;
                case Adversary::SplicedLinks: {
                    // Its own registration and dials of it, each answered: two links a splice.
                    const auto own = stranger.next_id();
                    (void)co_await stranger.register_one();
                    if (stranger.held.empty()) break;
                    auto own_control = std::move(stranger.held.back());
                    stranger.held.pop_back();
                    Client answering{nat, port, {}, 0};
                    for (std::size_t i = 0; i + 1 < defaults.max_connections_per_client / 2; ++i) {
                        auto s = co_await stranger.link();
                        if (!s || !co_await relay_wire::write(*s, relay_wire::Type::Dial, own.bytes)) break;
                        auto a = co_await answer_next(answering, own_control, 5s);
                        auto got = co_await relay_wire::read(*s, 5s);
                        if (!a || !got || got->type != relay_wire::Type::Connected) {
                            // Past the address's burst of new dials: wait for its rate.
                            co_await sleep_for(300ms);
                            continue;
                        }
                        stranger.held.push_back(std::move(*s));
                        answering.held.push_back(std::move(a->second));
                    }
                    // The last link: a dial of its own left waiting.
                    for (int tries = 0; tries < 20; ++tries) {
                        const auto answer = co_await dial_held(stranger, own);
                        if (answer == "waiting") break;
                        co_await sleep_for(300ms);
                    }
                    for (auto& s : answering.held) stranger.held.push_back(std::move(s));
                    stranger.held.push_back(std::move(own_control));
                    EXPECT_EQ(stranger.held.size(), defaults.max_connections_per_client) << "not at full force";
                    break;
                }
                case Adversary::DialsAtShare: {
                    // Endpoints of their own, each dialled as often as it lets dials wait, until the
                    // address's share of waiting dials is held and its rate spent.
                    const auto endpoints = defaults.waiting_dials_per_client / defaults.pending_dials_per_dialler;
                    for (std::size_t i = 0; i < endpoints; ++i) {
                        own.push_back(stranger.next_id());
                        (void)co_await stranger.register_one();
                    }
                    std::size_t refused = 0;
                    for (std::size_t i = 0; i < 64 && refused < 4; ++i) {
                        const auto answer = co_await dial_held(stranger, own[i % endpoints]);
                        if (answer == "too many dials from this address") ++refused;
                    }
                    EXPECT_EQ(stranger.held.size(), endpoints + defaults.waiting_dials_per_client) << "not at full force";
                    break;
                }
                case Adversary::WaitingAtDevice:
                    // Strangers from three other addresses fill what strangers may hold; from the
                    // member's address they hold the members' reserve.
                    for (int a = 0; a < 3; ++a) {
                        others.push_back(std::make_unique<Client>(Client{"127.0.8." + std::to_string(a + 1), port, {}, 0}));
                        for (std::size_t i = 0; i < defaults.pending_dials_per_dialler; ++i)
                            (void)co_await dial_held(*others.back(), id);
                    }
                    for (std::size_t i = 0; i < defaults.member_dials_per_endpoint; ++i) (void)co_await dial_held(stranger, id);
                    for (const auto& c : others) EXPECT_EQ(c->held.size(), defaults.pending_dials_per_dialler) << "not at full force";
                    EXPECT_EQ(stranger.held.size(), defaults.member_dials_per_endpoint) << "not at full force";
                    break;
            }
            // The address holds every link it may.
            if (row.how == Adversary::SilentLinks || row.how == Adversary::SplicedLinks) {
                for (int i = 0; i < 300 && f.relay->stats().connections < 1 + defaults.max_connections_per_client; ++i)
                    co_await sleep_for(10ms);
                EXPECT_EQ(f.relay->stats().connections, 1 + defaults.max_connections_per_client) << "not at full force";
            }
        }());

        const auto through = f.rt.block_on([&]() -> awaitable<bool> {
            co_await drain(control);
            if (row.how == Adversary::DialsAtShare) {
                // The address's rate spent again, whatever came back while the device was quiet: its
                // share is held, so each of these is refused, its token taken.
                for (int i = 0; i < static_cast<int>(defaults.dial_burst); ++i) (void)co_await dial_held(stranger, own.front());
            }
            auto m = co_await dial_as(member, id, member_seed);
            if (!m) co_return false;
            // The first dial announced now is the member's: strangers dial on only once the
            // device was told of it.
            auto token = co_await next_announced(control, td_test::budget(1s));
            if (!token) co_return false;
            if (row.how == Adversary::WaitingAtDevice) {
                // Strangers at the address dial on while the device takes its time to answer.
                for (std::size_t i = 0; i < defaults.member_dials_per_endpoint; ++i) (void)co_await dial_held(stranger, id);
            }
            auto a = co_await answer(device, *token);
            if (!a) co_return false;
            auto got = co_await relay_wire::read(*m, 5s);
            co_return got && got->type == relay_wire::Type::Connected;
        }());
        EXPECT_TRUE(through);
    }
}

// The member's proven dial (the key of `member_seed`) from `c` of the device registered as `id`
// (`device`, its control link held first): whether, once what the device was told before is read,
// the device is told of the dial within a second and, as it answers, the member is put through.
awaitable<bool> member_dial_through(Client& c, Client& device, const EndpointId& id) {
    auto& control = device.held.front();
    co_await drain(control);
    auto m = co_await dial_as(c, id, member_seed);
    if (!m) co_return false;
    auto a = co_await answer_next(device, control, td_test::budget(1s));
    if (!a) co_return false;
    auto got = co_await relay_wire::read(*m, 5s);
    co_return got && got->type == relay_wire::Type::Connected;
}

// A relay, a device registered there (its control link held first), and a member at `nat` whose
// key the device vouched for on a dial it answered.
struct VouchedMember {
    explicit VouchedMember(RelayServerConfig c = {}) : f(std::move(c)) {
        registered = f.rt.block_on(device.register_one()) == relay_wire::Type::Registered;
        if (!registered) return;
        f.rt.block_on(vouch_member(member, device, id, member_seed));
        for (int i = 0; i < 300 && f.relay->stats().connections > 1; ++i) f.rt.block_on(sleep_for(10ms));
    }
    RelayFixture f;
    std::uint16_t port = f.relay->port();
    Client device{"127.0.0.2", port, {}, 0x9100};
    EndpointId id = device.next_id();
    Client member{nat, port, {}, 0};
    bool registered = false;
};

// A relay, and a device registered there (its control link held first) that told it the key of
// `member_seed` as its member's.
struct ToldMember {
    explicit ToldMember(RelayServerConfig c = {}) : f(std::move(c)) {
        told = f.rt.block_on(device.register_one()) == relay_wire::Type::Registered &&
               f.rt.block_on(tell_members(device.held.front(), {public_key_of(Client::seed_of(member_seed))}));
    }
    RelayFixture f;
    std::uint16_t port = f.relay->port();
    Client device{"127.0.0.2", port, {}, 0x9100};
    EndpointId id = device.next_id();
    bool told = false;
};

// A dial that names its dialler's key is announced to the endpoint before its proof comes (the
// endpoint answers while the dialler signs), and is put through only once that proof holds.
TEST(Relay, AProvenDialIsAnnouncedBeforeItsProofAndPutThroughOnlyOnceProved) {
    const struct {
        const char* name;
        bool forged;
    } rows[] = {{"a valid proof", false}, {"a proof signed by another key", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VouchedMember v;
        ASSERT_TRUE(v.registered);
        auto& device = v.device;
        const auto id = v.id;
        Client dialler{"127.0.0.3", v.port, {}, 0};
        v.f.rt.block_on([&]() -> awaitable<void> {
            auto& control = device.held.front();
            auto s = co_await dialler.link();
            if (!s) {
                ADD_FAILURE() << "no link";
                co_return;
            }
            const auto secret = Client::seed_of(0x9500);
            const auto me = public_key_of(secret);
            std::vector<std::uint8_t> first(id.bytes.begin(), id.bytes.end());
            first.insert(first.end(), me.bytes.begin(), me.bytes.end());
            (void)co_await relay_wire::write(*s, relay_wire::Type::DialAs, first);
            auto challenge = co_await relay_wire::read(*s, 5s);
            if (!challenge || challenge->type != relay_wire::Type::Challenge) {
                ADD_FAILURE() << "no challenge";
                co_return;
            }
            // Nothing proved yet, and the device is told of the dial all the same.
            std::optional<relay_wire::Frame> incoming;
            while (!incoming) {
                auto fr = co_await relay_wire::read(control, td_test::budget(1s));
                if (!fr) {
                    ADD_FAILURE() << "the device was not told of the dial before its proof";
                    co_return;
                }
                if (fr->type == relay_wire::Type::Incoming) incoming = std::move(*fr);
            }
            auto answer = co_await device.link();
            if (!answer) {
                ADD_FAILURE() << "no link";
                co_return;
            }
            (void)co_await relay_wire::write(*answer, relay_wire::Type::Accept, incoming->payload);
            const auto signer = row.forged ? Client::seed_of(0x9501) : secret;
            const auto sig = detail::sign(signer, relay_wire::dial_proof_message(challenge->payload, id));
            (void)co_await relay_wire::write(*s, relay_wire::Type::Proof, sig);
            auto got = co_await relay_wire::read(*s, 5s);
            auto answered = co_await relay_wire::read(*answer, 1s);
            if (!got) {
                ADD_FAILURE() << got.error();
                co_return;
            }
            if (row.forged) {
                EXPECT_EQ(got->type, relay_wire::Type::Error);
                EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), "dial proof invalid");
                EXPECT_FALSE(answered && answered->type == relay_wire::Type::Connected) << "put through unproved";
            } else {
                EXPECT_EQ(got->type, relay_wire::Type::Connected);
                EXPECT_TRUE(answered && answered->type == relay_wire::Type::Connected);
            }
        }());
    }
}

// A vouched key's dial that went on before its proof came is the key's own once proved: at its
// address's link cap the key's next dial takes the place of a stranger's splice there, not its own.
TEST(Relay, AVouchedKeysDialMadeBeforeItsProofIsTheKeysOwnOnceProved) {
    RelayServerConfig c;
    c.max_connections_per_client = 8;
    VouchedMember v(c);
    ASSERT_TRUE(v.registered);
    auto& f = v.f;
    auto& device = v.device;
    auto& member = v.member;
    const auto id = v.id;
    const auto port = v.port;
    auto& control = device.held.front();
    Client stranger{nat, port, {}, 0x9300};
    Client answering{"127.0.0.4", port, {}, 0};

    const auto through = f.rt.block_on([&]() -> awaitable<bool> {
        // The member's next dial, with room everywhere: it went on before its proof. Held open.
        auto m = co_await dial_as(member, id, member_seed);
        auto a = co_await answer_next(device, control, 5s);
        if (!m || !a) co_return false;
        auto got = co_await relay_wire::read(*m, 5s);
        if (!got || got->type != relay_wire::Type::Connected) co_return false;
        member.held.push_back(std::move(*m));
        answering.held.push_back(std::move(a->second));
        // Strangers at the address fill the rest of its links: registrations, and two dials of
        // their own endpoint put through (two links a splice).
        const auto own = stranger.next_id();
        (void)co_await stranger.register_one();
        if (stranger.held.empty()) co_return false;
        auto own_control = std::move(stranger.held.back());
        stranger.held.pop_back();
        for (int i = 0; i < 2; ++i) {
            auto s = co_await stranger.link();
            if (!s || !co_await relay_wire::write(*s, relay_wire::Type::Dial, own.bytes)) co_return false;
            auto sa = co_await answer_next(answering, own_control, 5s);
            auto sgot = co_await relay_wire::read(*s, 5s);
            if (!sa || !sgot || sgot->type != relay_wire::Type::Connected) co_return false;
            stranger.held.push_back(std::move(*s));
            answering.held.push_back(std::move(sa->second));
        }
        stranger.held.push_back(std::move(own_control));
        (void)co_await stranger.register_one();
        for (int i = 0; i < 300 && f.relay->stats().connections < 1 + c.max_connections_per_client; ++i)
            co_await sleep_for(10ms);
        EXPECT_EQ(f.relay->stats().connections, 1 + c.max_connections_per_client) << "not at full force";
        co_await drain(control);
        // Past the address's cap: the member's next dial takes a place there.
        auto next = co_await dial_as(member, id, member_seed);
        if (!next) co_return false;
        auto na = co_await answer_next(device, control, td_test::budget(1s));
        if (!na) co_return false;
        auto ngot = co_await relay_wire::read(*next, 5s);
        co_await sleep_for(100ms);
        co_return ngot && ngot->type == relay_wire::Type::Connected;
    }());
    EXPECT_TRUE(through);
    ASSERT_FALSE(member.held.empty());
    EXPECT_FALSE(closed_by_relay(member.held.front())) << "the member's own splice made room";
}

// A vouched key's dial its device never answers is told so at its deadline, as any other: whether
// it stood as its key's from the start (its address's dials spent) or once proved after the device
// was told of it.
TEST(Relay, AVouchedKeysDialTheDeviceNeverAnswersIsToldSoAtItsDeadline) {
    const struct {
        const char* name;
        double burst;
        double rate;
    } rows[] = {{"proved after the device was told", RelayServerConfig{}.dial_burst, RelayServerConfig{}.dials_per_second},
                {"proved first", 1.0, 0.01}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayServerConfig c;
        c.handshake_timeout = 300ms;
        c.dial_burst = row.burst;
        c.dials_per_second = row.rate;
        VouchedMember v(c);
        ASSERT_TRUE(v.registered);
        auto& control = v.device.held.front();
        const auto start = std::chrono::steady_clock::now();
        const auto told = v.f.rt.block_on([&]() -> awaitable<std::string> {
            co_await drain(control);
            auto m = co_await dial_as(v.member, v.id, member_seed);
            if (!m) co_return "no link";
            // Well past the deadline: only the relay's answer ends the wait in time.
            auto answer = co_await relay_wire::read(*m, 10s);
            if (!answer) co_return answer.error();
            co_return std::string(answer->payload.begin(), answer->payload.end());
        }());
        EXPECT_EQ(told, "endpoint did not answer");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

// A member's vouched key dialling from an address its device never vouched for, while strangers
// hold every waiting place strangers may (each owed its time to be answered): the dial stands as
// its key's once proved, and takes a place they cannot.
TEST(Relay, AVouchedKeysDialFromANewAddressStandsAsTheKeysWhereStrangersHoldTheWaitingDials) {
    const RelayServerConfig defaults;
    VouchedMember v;
    ASSERT_TRUE(v.registered);
    auto& f = v.f;
    auto& device = v.device;
    const auto id = v.id;
    const auto port = v.port;
    auto& control = device.held.front();
    std::vector<std::unique_ptr<Client>> others;
    Client moved{"127.0.9.10", port, {}, 0};
    const auto through = f.rt.block_on([&]() -> awaitable<bool> {
        const auto open = defaults.max_pending_dials_per_endpoint - defaults.member_dials_per_endpoint;
        // All at once: none of them is past its time to be answered when the member dials.
        for (std::size_t a = 0; a * defaults.pending_dials_per_dialler < open; ++a) {
            others.push_back(std::make_unique<Client>(Client{"127.0.8." + std::to_string(a + 1), port, {}, 0}));
            for (std::size_t i = 0; i < defaults.pending_dials_per_dialler; ++i) {
                auto s = co_await others.back()->link();
                if (s && co_await relay_wire::write(*s, relay_wire::Type::Dial, id.bytes)) others.back()->held.push_back(std::move(*s));
            }
        }
        std::size_t announced = 0;
        for (;;) {
            auto fr = co_await relay_wire::read(control, 200ms);
            if (!fr) break;
            if (fr->type == relay_wire::Type::Incoming) ++announced;
        }
        EXPECT_EQ(announced, open) << "not at full force";
        auto m = co_await dial_as(moved, id, member_seed);
        if (!m) co_return false;
        auto a = co_await answer_next(device, control, td_test::budget(1s));
        if (!a) co_return false;
        auto got = co_await relay_wire::read(*m, 5s);
        co_return got && got->type == relay_wire::Type::Connected;
    }());
    EXPECT_TRUE(through);
}

// An endpoint vouches for keys of its own and leaves as many proven dials of them waiting as it
// takes, as many as the relay's dial door holds, proven before they are announced (their address's
// rate spent) or while they are: another endpoint is still reached by its member proving its key,
// and by a plain dial from an address it never saw.
TEST(Relay, ProvenDialsOfOneEndpointDoNotKeepAnotherEndpointsDiallersOut) {
    for (const bool spent : {true, false}) {
        SCOPED_TRACE(spent ? "proven before they are announced" : "proven while announced");
        RelayServerConfig c;
        c.max_waiting_dials = c.max_pending_dials_per_endpoint;
        if (spent) {
            // The address's rate goes on the dials its keys are vouched on; each key's suffices.
            c.dial_burst = static_cast<double>(c.pending_dials_per_dialler);
            c.dials_per_second = 0.1;
        }
        VouchedMember v(c);
        ASSERT_TRUE(v.registered);
        auto& f = v.f;
        Client own_device{"127.0.6.1", v.port, {}, 0x9600};
        const auto own_id = own_device.next_id();
        ASSERT_EQ(f.rt.block_on(own_device.register_one()), relay_wire::Type::Registered);
        Client dialler{"127.0.6.2", v.port, {}, 0};
        const auto keys = c.max_pending_dials_per_endpoint / c.pending_dials_per_dialler;
        std::size_t waiting = 0;
        f.rt.block_on([&]() -> awaitable<void> {
            for (std::uint32_t k = 0; k < keys; ++k) co_await vouch_member(dialler, own_device, own_id, 0x9700 + k);
            for (std::uint32_t k = 0; k < keys; ++k) {
                for (std::size_t i = 0; i < c.pending_dials_per_dialler; ++i) {
                    auto s = co_await dial_as(dialler, own_id, 0x9700 + k);
                    if (!s) continue;
                    auto got = co_await relay_wire::read(*s, 150ms);
                    if (got || got.error() != "relay link timed out") continue;
                    dialler.held.push_back(std::move(*s));
                    ++waiting;
                }
            }
        }());
        ASSERT_EQ(waiting, c.max_waiting_dials) << "not at full force";
        for (const bool member : {true, false}) {
            const auto through = f.rt.block_on([&]() -> awaitable<bool> {
                co_await drain(v.device.held.front());
                Client newcomer{"127.0.7.7", v.port, {}, 0};
                std::optional<tcp::socket> d;
                if (member) {
                    d = co_await dial_as(v.member, v.id, member_seed);
                } else if ((d = co_await newcomer.link()) && !co_await relay_wire::write(*d, relay_wire::Type::Dial, v.id.bytes)) {
                    co_return false;
                }
                if (!d) co_return false;
                auto a = co_await answer_next(v.device, v.device.held.front(), td_test::budget(1s));
                if (!a) co_return false;
                auto got = co_await relay_wire::read(*d, 5s);
                co_return got && got->type == relay_wire::Type::Connected;
            }());
            EXPECT_TRUE(through) << (member ? "the member's proven dial" : "a plain dial from a new address");
        }
    }
}

// A relay's settings `c` where a link past the caps has `proof_window` to prove the key it named or
// its registration, and is held at least as long.
RelayServerConfig with_proof_window(std::chrono::milliseconds proof_window, RelayServerConfig c = {}) {
    c.proof_window = proof_window;
    c.first_frame_window = std::max(c.first_frame_window, proof_window);
    return c;
}

// Past the address's link cap, strangers at a member's address hold every overflow link with a
// proven dial's first frame and never its proof: naming keys of their own, or the member's key.
// Neither keeps the member's proven dial out: a key its device did not vouch for is closed at
// once, a link that has not proven the key it named within its time makes room, and so does the
// address's oldest while their proofs are still due (strangers renewing them faster than they
// fall due).
TEST(Relay, LinksPastTheCapThatProveNothingMakeRoomForAVouchedKeysDial) {
    const RelayServerConfig defaults;
    const struct {
        const char* name;
        bool fresh_keys;
        std::chrono::milliseconds before_the_member;
        std::chrono::milliseconds proof_window;
    } rows[] = {
        {"keys of their own", true, 0ms, defaults.proof_window},
        {"the member's key, never proved", false, defaults.proof_window + 200ms, defaults.proof_window},
        // Held for their proof all along: as links renewed before each falls due.
        {"the member's key, its proof still due", false, 0ms, 10s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayFixture f(with_proof_window(row.proof_window));
        const auto port = f.relay->port();
        Client device{"127.0.0.2", port, {}, 0x9100};
        const auto id = device.next_id();
        ASSERT_EQ(f.rt.block_on(device.register_one()), relay_wire::Type::Registered);
        Client member{nat, port, {}, 0};
        f.rt.block_on(vouch_member(member, device, id, member_seed));
        Client stranger{nat, port, {}, 0};
        const auto through = f.rt.block_on([&]() -> awaitable<bool> {
            co_await stranger.open_links(defaults.max_connections_per_client);
            for (int i = 0; i < 300 && f.relay->stats().connections < 1 + defaults.max_connections_per_client; ++i)
                co_await sleep_for(10ms);
            EXPECT_EQ(f.relay->stats().connections, 1 + defaults.max_connections_per_client) << "not at full force";
            std::vector<tcp::socket> over;
            for (std::size_t i = 0; i < defaults.link_overflow_per_client; ++i) {
                auto s = co_await stranger.link();
                if (!s) continue;
                const auto as = row.fresh_keys ? public_key_of(Client::seed_of(0x9400 + static_cast<std::uint32_t>(i)))
                                               : public_key_of(Client::seed_of(member_seed));
                std::vector<std::uint8_t> first(id.bytes.begin(), id.bytes.end());
                first.insert(first.end(), as.bytes.begin(), as.bytes.end());
                (void)co_await relay_wire::write(*s, relay_wire::Type::DialAs, first);
                over.push_back(std::move(*s));
            }
            co_await sleep_for(50ms);
            if (!row.fresh_keys) {
                for (auto& s : over) EXPECT_FALSE(closed_by_relay(s)) << "not at full force";
            }
            co_await sleep_for(row.before_the_member);
            co_await drain(device.held.front());
            auto m = co_await dial_as(member, id, member_seed);
            if (!m) co_return false;
            auto a = co_await answer_next(device, device.held.front(), td_test::budget(1s));
            if (!a) co_return false;
            auto got = co_await relay_wire::read(*m, 5s);
            co_return got && got->type == relay_wire::Type::Connected;
        }());
        EXPECT_TRUE(through);
    }
}

// Strangers hold every link of a member's address (one NAT) and, from other addresses, every link
// past the caps the relay holds for a first frame, all silent: the member's proven dial still takes
// a place there, then one of its address's links, and reaches its device.
TEST(Relay, StrangersSilentLinksPastTheCapsDoNotKeepAMembersDialOut) {
    raise_file_limit();  // both ends of every link live in this process
    const RelayServerConfig defaults;
    RelayServerConfig c;
    c.max_link_overflow = 2 * defaults.link_overflow_per_client;  // two addresses fill it
    VouchedMember v(c);
    ASSERT_TRUE(v.registered);
    auto& f = v.f;
    Client at_nat{nat, v.port, {}, 0};
    std::vector<std::unique_ptr<Client>> others;
    f.rt.block_on(at_nat.open_links(defaults.max_connections_per_client));
    for (int a = 0; a < 2; ++a) {
        others.push_back(std::make_unique<Client>(Client{"127.0.6." + std::to_string(a + 1), v.port, {}, 0}));
        f.rt.block_on(others.back()->open_links(defaults.max_connections_per_client + defaults.link_overflow_per_client));
    }
    for (int i = 0; i < 300 && (f.relay->stats().connections < 1 + 3 * defaults.max_connections_per_client ||
                                f.relay->stats().overflow_links < c.max_link_overflow);
         ++i)
        f.rt.block_on(sleep_for(10ms));
    ASSERT_EQ(f.relay->stats().connections, 1 + 3 * defaults.max_connections_per_client) << "not at full force";
    ASSERT_EQ(f.relay->stats().overflow_links, c.max_link_overflow) << "not at full force";
    const auto through = f.rt.block_on(member_dial_through(v.member, v.device, v.id));
    EXPECT_TRUE(through);
}

// A registration past its address's cap (strangers at its NAT address hold every link there) has
// sent its first frame: strangers' silent links from other addresses, past their caps, renewing
// every place the relay holds past the caps before it sends its proof, do not take its place, and
// it registers.
TEST(Relay, ARegistrationPastTheCapsKeepsItsPlaceAgainstSilentLinksUntilItsProof) {
    raise_file_limit();  // both ends of every link live in this process
    const RelayServerConfig defaults;
    RelayServerConfig c;
    c.max_link_overflow = 2 * defaults.link_overflow_per_client;
    c.first_frame_window = 10s;  // time for the proof on a loaded machine; nothing waits for it
    RelayFixture f(c);
    const auto port = f.relay->port();
    Client at_nat{nat, port, {}, 0};
    f.rt.block_on(at_nat.open_links(defaults.max_connections_per_client));
    for (int i = 0; i < 300 && f.relay->stats().connections < defaults.max_connections_per_client; ++i)
        f.rt.block_on(sleep_for(10ms));
    Client device{nat, port, {}, 0x9800};
    auto registering = f.rt.block_on(device.start_registration());
    ASSERT_TRUE(registering) << "no challenge";
    ASSERT_EQ(f.relay->stats().overflow_links, 1u) << "the registration is not past the cap";

    // Each address at its cap, then past it, until every place past the caps was taken anew.
    std::vector<std::unique_ptr<Client>> others;
    const auto addresses = 1 + c.max_link_overflow / defaults.link_overflow_per_client;
    for (std::size_t a = 0; a < addresses; ++a) {
        others.push_back(std::make_unique<Client>(Client{"127.0.6." + std::to_string(a + 1), port, {}, 0}));
        f.rt.block_on(others.back()->open_links(defaults.max_connections_per_client + defaults.link_overflow_per_client));
    }
    const auto counted = (1 + addresses) * defaults.max_connections_per_client;
    for (int i = 0; i < 300 && (f.relay->stats().connections < counted || f.relay->stats().overflow_links < c.max_link_overflow); ++i)
        f.rt.block_on(sleep_for(10ms));
    ASSERT_EQ(f.relay->stats().connections, counted) << "not at full force";
    ASSERT_EQ(f.relay->stats().overflow_links, c.max_link_overflow) << "not at full force";

    EXPECT_EQ(f.rt.block_on(device.finish_registration(std::move(*registering))), relay_wire::Type::Registered);
    EXPECT_EQ(f.relay->stats().registrations, 1u);
}

// Where strangers at a member's address (one NAT) hold every link there and every place past its
// cap with registrations that never send their proof, those places are theirs only until the proof
// is overdue: then a member's dial there takes one and reaches its device.
TEST(Relay, RegistrationsPastTheCapThatOweTheirProofMakeRoomForAMembersDial) {
    const RelayServerConfig defaults;
    RelayServerConfig c;
    c.first_frame_window = 10s;  // the stalled registrations are held this long, but for the rule
    c.proof_window = 300ms;
    ToldMember t(c);
    ASSERT_TRUE(t.told);
    auto& f = t.f;
    Client stranger{nat, t.port, {}, 0xc000};
    f.rt.block_on(stranger.open_links(defaults.max_connections_per_client));
    for (int i = 0; i < 300 && f.relay->stats().connections < 1 + defaults.max_connections_per_client; ++i)
        f.rt.block_on(sleep_for(10ms));
    std::vector<Client::Registering> stalled;
    for (std::size_t i = 0; i < defaults.link_overflow_per_client; ++i)
        if (auto r = f.rt.block_on(stranger.start_registration())) stalled.push_back(std::move(*r));
    ASSERT_EQ(stalled.size(), defaults.link_overflow_per_client) << "not at full force";
    ASSERT_EQ(f.relay->stats().overflow_links, defaults.link_overflow_per_client) << "not at full force";
    f.rt.block_on(sleep_for(c.proof_window));

    Client member{nat, t.port, {}, 0};
    EXPECT_TRUE(f.rt.block_on(member_dial_through(member, t.device, t.id)));
}

// Strangers hold every link of a member's address (one NAT) and, from other addresses, every link
// past the caps the relay holds for a first frame, each a dial naming a key their own endpoint told
// and never proving it: once their time to prove it is past, and while it is still due (strangers
// renewing them faster than they fall due) as those addresses hold more than their share of the
// links past the caps, the member's proven dial of its told key takes a place there, then one of
// its address's links, and reaches its device.
TEST(Relay, StrangersDialsThatNeverProveTheirKeyPastTheCapsDoNotKeepAMembersDialOut) {
    raise_file_limit();  // both ends of every link live in this process
    const RelayServerConfig defaults;
    const struct {
        const char* name;
        std::chrono::milliseconds proof_window;
        std::chrono::milliseconds before_the_member;
    } rows[] = {
        {"their proofs overdue", defaults.proof_window, defaults.proof_window + 100ms},
        // Held for their proof all along: as links renewed before each falls due.
        {"their proofs still due", 10s, 0ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayServerConfig c;
        c.max_link_overflow = 2 * defaults.link_overflow_per_client;  // two addresses fill it
        c = with_proof_window(row.proof_window, c);
        RelayFixture f(c);
        const auto port = f.relay->port();
        Client device{"127.0.0.2", port, {}, 0x9100};
        const auto id = device.next_id();
        ASSERT_EQ(f.rt.block_on(device.register_one()), relay_wire::Type::Registered);
        ASSERT_TRUE(f.rt.block_on(tell_members(device.held.front(), {public_key_of(Client::seed_of(member_seed))})));
        Client teller{"127.0.7.1", port, {}, 0xc000};
        const auto theirs = teller.next_id();
        ASSERT_EQ(f.rt.block_on(teller.register_one()), relay_wire::Type::Registered);
        const auto thrown = made_up_keys(0xc100, defaults.link_overflow_per_client);
        ASSERT_TRUE(f.rt.block_on(tell_members(teller.held.front(), thrown)));

        Client at_nat{nat, port, {}, 0};
        std::vector<std::unique_ptr<Client>> others;
        f.rt.block_on(at_nat.open_links(defaults.max_connections_per_client));
        for (int a = 0; a < 2; ++a) {
            others.push_back(std::make_unique<Client>(Client{"127.0.6." + std::to_string(a + 1), port, {}, 0}));
            auto& o = *others.back();
            f.rt.block_on([&]() -> awaitable<void> {
                co_await o.open_links(defaults.max_connections_per_client);
                for (const auto& as : thrown) {
                    auto s = co_await o.link();
                    if (!s) continue;
                    std::vector<std::uint8_t> first(theirs.bytes.begin(), theirs.bytes.end());
                    first.insert(first.end(), as.bytes.begin(), as.bytes.end());
                    (void)co_await relay_wire::write(*s, relay_wire::Type::DialAs, first);
                    o.held.push_back(std::move(*s));
                }
            }());
        }
        for (int i = 0; i < 300 && (f.relay->stats().connections < 2 + 3 * defaults.max_connections_per_client ||
                                    f.relay->stats().overflow_links < c.max_link_overflow);
             ++i)
            f.rt.block_on(sleep_for(10ms));
        f.rt.block_on(sleep_for(row.before_the_member));
        ASSERT_EQ(f.relay->stats().connections, 2 + 3 * defaults.max_connections_per_client) << "not at full force";
        ASSERT_EQ(f.relay->stats().overflow_links, c.max_link_overflow) << "not at full force";
        Client member{nat, port, {}, 0};
        const auto through = f.rt.block_on(member_dial_through(member, device, id));
        EXPECT_TRUE(through);
    }
}

// A proven dial from `c` of `to` as the key of `seed`, answered from `answering` as announced on
// `control`: whether it was put through; both ends are kept in `splices`.
awaitable<bool> spliced(Client& c, const EndpointId& to, std::uint32_t seed, Client& answering, tcp::socket& control,
                        std::vector<tcp::socket>& splices) {
    auto d = co_await dial_as(c, to, seed);
    auto a = co_await answer_next(answering, control, 5s);
    if (!d || !a) co_return false;
    auto got = co_await relay_wire::read(*d, 5s);
    if (!got || got->type != relay_wire::Type::Connected) co_return false;
    splices.push_back(std::move(*d));
    splices.push_back(std::move(a->second));
    co_return true;
}

// Strangers at a member's address (one NAT) hold every link there with registrations and with
// proven dials of a key one of their endpoints vouched for (its own): the member, whose key its
// device told the relay ahead, still gets in, its dial taking the place of one of those dials, as a
// told key outranks a key an endpoint only vouched for. The registrations keep their places.
TEST(Relay, AToldKeysDialTakesThePlaceOfASelfVouchedOneAtItsAddress) {
    const RelayServerConfig defaults;
    ToldMember t;
    ASSERT_TRUE(t.told);
    auto& f = t.f;
    const auto port = t.port;

    Client stranger{nat, port, {}, 0xc000};
    const auto own = stranger.next_id();
    for (std::size_t i = 0; i < defaults.max_registrations_per_client; ++i)
        ASSERT_EQ(f.rt.block_on(stranger.register_one()), relay_wire::Type::Registered);
    constexpr std::uint32_t own_key = 0xc800;
    Client answering{"127.0.0.5", port, {}, 0};
    std::vector<tcp::socket> splices;
    f.rt.block_on([&]() -> awaitable<void> {
        auto& control = stranger.held.front();
        // Its endpoint vouches for its own key on a first dial, which then goes.
        {
            Client m{nat, port, {}, 0};
            co_await vouch_member(m, stranger, own, own_key);
        }
        // Proven dials of that key, each answered: two links of the address a splice.
        while (stranger.held.size() + splices.size() < defaults.max_connections_per_client)
            if (!co_await spliced(stranger, own, own_key, answering, control, splices)) break;
    }());
    for (int i = 0; i < 300 && f.relay->stats().connections < 1 + defaults.max_connections_per_client; ++i)
        f.rt.block_on(sleep_for(10ms));
    ASSERT_EQ(f.relay->stats().connections, 1 + defaults.max_connections_per_client) << "not at full force";
    ASSERT_EQ(f.relay->stats().splices, (defaults.max_connections_per_client - defaults.max_registrations_per_client) / 2)
        << "not at full force";

    Client member{nat, port, {}, 0};
    const auto through = f.rt.block_on(member_dial_through(member, t.device, t.id));
    EXPECT_TRUE(through);
    EXPECT_EQ(f.relay->stats().registrations, 1 + defaults.max_registrations_per_client);
}

// Proven dials of told keys, and their splices, hold every link of a member's address (one NAT).
// Where a stranger's endpoint, registered elsewhere, told those keys (its own), the member whose
// key its device told gets in and is put through, taking the place of one of the stranger's: an
// endpoint telling keys holds a share of an address. So does an endpoint registering at that
// address (coming back after a restart of the relay), as its own teller. Where the device itself
// told them (its other members at that address), a further member of it is refused and those in
// place keep theirs: no one holds more than its share, and a newcomer does not cut a member's
// splice in use.
TEST(Relay, ToldKeysDialsAtAnAddressAreSharedByTheEndpointsThatToldThem) {
    const RelayServerConfig defaults;
    const struct {
        const char* name;
        bool stranger_told;
        bool registers;  // the newcomer at the address is an endpoint registering, not a member's dial
    } rows[] = {
        {"a stranger's endpoint told them", true, false},
        {"the member's own device told them", false, false},
        {"a stranger's endpoint told them, an endpoint registers there", true, true},
    };
    const auto fillers = defaults.max_connections_per_client / 2;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayFixture f;
        const auto port = f.relay->port();
        Client device{"127.0.0.2", port, {}, 0x9100};
        const auto id = device.next_id();
        ASSERT_EQ(f.rt.block_on(device.register_one()), relay_wire::Type::Registered);
        Client stranger{"127.0.7.1", port, {}, 0xc000};
        const auto theirs = stranger.next_id();
        ASSERT_EQ(f.rt.block_on(stranger.register_one()), relay_wire::Type::Registered);
        constexpr std::uint32_t filler_seed = 0xc100;
        const auto filler_keys = made_up_keys(filler_seed, fillers);
        auto told = std::vector{public_key_of(Client::seed_of(member_seed))};
        if (!row.stranger_told) told.insert(told.end(), filler_keys.begin(), filler_keys.end());
        ASSERT_TRUE(f.rt.block_on(tell_members(device.held.front(), told)));
        if (row.stranger_told) {
            ASSERT_TRUE(f.rt.block_on(tell_members(stranger.held.front(), filler_keys)));
        }
        auto& filled = row.stranger_told ? stranger : device;
        const auto filled_id = row.stranger_told ? theirs : id;

        Client at_nat{nat, port, {}, 0};
        Client answering{"127.0.0.5", port, {}, 0};
        std::vector<tcp::socket> splices;
        f.rt.block_on([&]() -> awaitable<void> {
            for (std::uint32_t i = 0; i < fillers; ++i)
                if (!co_await spliced(at_nat, filled_id, filler_seed + i, answering, filled.held.front(), splices)) co_return;
        }());
        for (int i = 0; i < 300 && f.relay->stats().connections < 2 + defaults.max_connections_per_client; ++i)
            f.rt.block_on(sleep_for(10ms));
        ASSERT_EQ(f.relay->stats().connections, 2 + defaults.max_connections_per_client) << "not at full force";
        ASSERT_EQ(f.relay->stats().splices, fillers) << "not at full force";

        Client member{nat, port, {}, 0};
        if (row.registers) {
            Client coming_back{nat, port, {}, 0x9800};
            EXPECT_EQ(f.rt.block_on(coming_back.register_one()), relay_wire::Type::Registered);
            EXPECT_EQ(f.relay->stats().registrations, 3u);
            for (int i = 0; i < 300 && f.relay->stats().splices >= fillers; ++i) f.rt.block_on(sleep_for(10ms));
            EXPECT_EQ(f.relay->stats().splices, fillers - 1) << "a stranger's splice made room";
        } else if (row.stranger_told) {
            EXPECT_TRUE(f.rt.block_on(member_dial_through(member, device, id)));
            EXPECT_EQ(f.relay->stats().registrations, 2u);
        } else {
            const auto answer = f.rt.block_on([&]() -> awaitable<std::string> {
                auto m = co_await dial_as(member, id, member_seed);
                if (!m) co_return "no link";
                auto got = co_await relay_wire::read(*m, 5s);
                if (!got) co_return got.error();
                co_return std::string(got->payload.begin(), got->payload.end());
            }());
            EXPECT_EQ(answer, "too many links from this address");
            EXPECT_EQ(f.relay->stats().splices, fillers);
        }
    }
}

// A relay that knows no one yet (as after its restart), strangers at an endpoint's address (one NAT)
// holding every link the address may: the endpoint still registers there, its link taking the place
// of the strangers' oldest.
TEST(Relay, AnEndpointRegistersWhereStrangersHoldEveryLinkOfItsAddress) {
    const RelayServerConfig defaults;
    RelayFixture f;
    Client stranger{nat, f.relay->port(), {}, 0};
    f.rt.block_on(stranger.open_links(defaults.max_connections_per_client));
    for (int i = 0; i < 300 && f.relay->stats().connections < defaults.max_connections_per_client; ++i)
        f.rt.block_on(sleep_for(10ms));
    ASSERT_EQ(f.relay->stats().connections, defaults.max_connections_per_client) << "not at full force";
    Client device{nat, f.relay->port(), {}, 0x9800};
    EXPECT_EQ(f.rt.block_on(device.register_one()), relay_wire::Type::Registered);
    EXPECT_EQ(f.relay->stats().registrations, 1u);
    for (int i = 0; i < 300 && !closed_by_relay(stranger.held.front()); ++i) f.rt.block_on(sleep_for(10ms));
    EXPECT_TRUE(closed_by_relay(stranger.held.front())) << "the oldest stranger's link made room";
    EXPECT_EQ(f.relay->stats().connections, defaults.max_connections_per_client);
}

// A device tells its relay its members' keys ahead. A member whose key the relay never saw
// proven (its first dial through it) dials from an address (one NAT) where strangers hold every
// link the address may and more past its cap: its dial gets in within a second. The keys are told
// once the device registers, again when they change, and again when it registers anew at a relay
// that restarted and forgot everything.
TEST(Relay, AMembersFirstDialGetsInWhereStrangersHoldEveryLinkOfItsAddress) {
    raise_file_limit();  // both ends of every link live in this process
    const RelayServerConfig defaults;
    enum class Told { AtRegistration, WhenChanged, AfterRestart };
    const struct {
        const char* name;
        Told told;
    } rows[] = {
        {"keys known as the device registers", Told::AtRegistration},
        {"keys changed after it registered", Told::WhenChanged},
        {"registered anew at a restarted relay", Told::AfterRestart},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayFixture f;
        auto member = f.endpoint(3, {});
        auto c = config(2);
        c.relay_urls = {f.url()};
        c.relay.retry_min = 20ms;
        c.is_member = [id = member->id()](const EndpointId& r) { return r == id; };
        if (row.told != Told::WhenChanged) c.member_keys = {member->id()};
        auto device = Endpoint::bind(f.rt.executor(), c).value();
        f.endpoints.push_back(device);
        ASSERT_TRUE(f.registered(device));
        if (row.told == Told::WhenChanged) device->set_member_keys({member->id()});
        if (row.told == Told::AfterRestart) {
            const auto port = f.relay->port();
            f.relay->close();
            for (int i = 0; i < 500 && !device->dial_address().relay_urls.empty(); ++i) f.rt.block_on(sleep_for(10ms));
            RelayServerConfig again;
            again.listen_ip = f.listen_ip;
            again.port = port;
            // The port was just given up: a socket of another test may hold it for a moment.
            auto restarted = RelayServer::start(f.rt.executor(), again);
            for (int i = 0; i < 250 && !restarted; ++i) {
                f.rt.block_on(sleep_for(20ms));
                restarted = RelayServer::start(f.rt.executor(), again);
            }
            ASSERT_TRUE(restarted) << "the relay could not listen on its port again";
            f.relay = *restarted;
            ASSERT_TRUE(f.registered(device));
        }
        for (int i = 0; i < 500 && f.relay->stats().member_keys != 1; ++i) f.rt.block_on(sleep_for(10ms));
        ASSERT_EQ(f.relay->stats().member_keys, 1u) << "the device did not tell its member's key";

        Client stranger{nat, f.relay->port(), {}, 0};
        f.rt.block_on(stranger.open_links(defaults.max_connections_per_client + 2 * defaults.link_overflow_per_client));
        for (int i = 0; i < 300 && f.relay->stats().connections < 1 + defaults.max_connections_per_client; ++i)
            f.rt.block_on(sleep_for(10ms));
        ASSERT_EQ(f.relay->stats().connections, 1 + defaults.max_connections_per_client) << "not at full force";

        // The member's links to the relay leave from the strangers' address.
        Tap nat_hop(f.rt, f.relay->port());
        nat_hop.shared->from = asio::ip::make_address(nat);
        const auto in_time = f.rt.block_on([&]() -> awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            auto dial = member->connect(via_relay(device->id(), nat_hop.url()), kAlpn);
            auto expiry = sleep_for(td_test::budget(1s));
            auto r = co_await (std::move(dial) || std::move(expiry));
            co_return r.index() == 0 && std::get<0>(r).has_value();
        }());
        EXPECT_TRUE(in_time);
        stranger.held.clear();
    }
}

// What a registered endpoint tells of its members is bounded per endpoint and in all; at the cap
// in all, an endpoint that tells a few keys takes places of those telling the most, and what an
// endpoint told is forgotten when its registration ends.
TEST(Relay, KeysToldOfMembersAreBoundedPerEndpointAndInAll) {
    const RelayServerConfig defaults;
    RelayServerConfig c;
    c.max_member_keys = 3 * defaults.member_keys_per_endpoint;  // three endpoints' lists fill it
    RelayFixture f(c);
    const auto port = f.relay->port();
    const auto held = [&](std::size_t n) {
        for (int i = 0; i < 300 && f.relay->stats().member_keys != n; ++i) f.rt.block_on(sleep_for(10ms));
        return f.relay->stats().member_keys;
    };
    std::vector<std::unique_ptr<Client>> hogs;
    for (std::uint32_t h = 0; h < 3; ++h) {
        hogs.push_back(std::make_unique<Client>(Client{"127.0.4." + std::to_string(h + 1), port, {}, 0xa000 + h}));
        ASSERT_EQ(f.rt.block_on(hogs.back()->register_one()), relay_wire::Type::Registered);
        EXPECT_TRUE(hogs.back()->registered_bits & relay_wire::kTakesMembers);
        const auto keys = made_up_keys(0x10000 * (h + 1), defaults.member_keys_per_endpoint + 16);
        ASSERT_TRUE(f.rt.block_on(tell_members(hogs.back()->held.front(), keys)));
        EXPECT_EQ(f.relay->stats().member_keys, (h + 1) * defaults.member_keys_per_endpoint) << "an endpoint's list past its cap";
    }
    Client device{"127.0.0.2", port, {}, 0x9100};
    const auto id = device.next_id();
    ASSERT_EQ(f.rt.block_on(device.register_one()), relay_wire::Type::Registered);
    const auto members = made_up_keys(0x90000, 8);
    ASSERT_TRUE(f.rt.block_on(tell_members(device.held.front(), members)));
    // The same cap in all: the device's keys took places of the endpoints telling the most.
    EXPECT_EQ(f.relay->stats().member_keys, c.max_member_keys);

    // Its last member's key is known: where its address holds every link, a link naming the key
    // is challenged for its proof, not closed as past the cap.
    Client stranger{nat, port, {}, 0};
    f.rt.block_on(stranger.open_links(defaults.max_connections_per_client));
    for (int i = 0; i < 300 && f.relay->stats().connections < 4 + defaults.max_connections_per_client; ++i)
        f.rt.block_on(sleep_for(10ms));
    ASSERT_EQ(f.relay->stats().connections, 4 + defaults.max_connections_per_client) << "not at full force";
    const auto answer = f.rt.block_on([&]() -> awaitable<std::optional<relay_wire::Type>> {
        auto s = co_await stranger.link();
        if (!s) co_return std::nullopt;
        std::vector<std::uint8_t> first(id.bytes.begin(), id.bytes.end());
        first.insert(first.end(), members.back().bytes.begin(), members.back().bytes.end());
        if (!co_await relay_wire::write(*s, relay_wire::Type::DialAs, first)) co_return std::nullopt;
        auto got = co_await relay_wire::read(*s, 5s);
        if (!got) co_return std::nullopt;
        co_return got->type;
    }());
    EXPECT_EQ(answer, relay_wire::Type::Challenge);

    // Its registration ends: what it told goes.
    device.held.clear();
    EXPECT_EQ(held(c.max_member_keys - members.size()), c.max_member_keys - members.size());
    stranger.held.clear();
}

// The frames an endpoint sends on its registration's link to a relay of the test's own, up to its
// first ping: the relay answers the registration with `bits` (none at all: as a relay older than
// them).
awaitable<std::vector<relay_wire::Type>> frames_to_first_ping(tcp::acceptor& acc, std::optional<std::uint8_t> bits) {
    auto [ec, s] = co_await acc.async_accept(use_tuple);
    if (ec) co_return std::vector<relay_wire::Type>{};
    auto reg = co_await relay_wire::read(s, 5s);
    const std::array<std::uint8_t, relay_wire::kChallengeSize> challenge{};
    if (!reg || reg->type != relay_wire::Type::Register || !co_await relay_wire::write(s, relay_wire::Type::Challenge, challenge))
        co_return std::vector<relay_wire::Type>{};
    auto proof = co_await relay_wire::read(s, 5s);
    std::vector<std::uint8_t> said;
    if (bits) said.push_back(*bits);
    if (!proof || !co_await relay_wire::write(s, relay_wire::Type::Registered, said)) co_return std::vector<relay_wire::Type>{};
    std::vector<relay_wire::Type> seen;
    while (seen.empty() || seen.back() != relay_wire::Type::Ping) {
        auto f = co_await relay_wire::read(s, 5s);
        if (!f) break;
        seen.push_back(f->type);
    }
    co_return seen;
}

// An endpoint tells its members' keys only to a relay whose registered frame says it takes them:
// a relay that does not know the frame would end the registration at it.
TEST(Relay, MembersAreToldOnlyToARelayThatTakesThem) {
    using T = relay_wire::Type;
    const struct {
        const char* name;
        std::optional<std::uint8_t> bits;
        std::vector<T> want;
    } rows[] = {
        {"a relay that says nothing of what it takes", std::nullopt, {T::Ping}},
        {"a relay that takes vouches and proven dials only",
         static_cast<std::uint8_t>(relay_wire::kTakesVouches | relay_wire::kTakesProvenDials), {T::Ping}},
        {"a relay that takes members' keys",
         static_cast<std::uint8_t>(relay_wire::kTakesVouches | relay_wire::kTakesProvenDials | relay_wire::kTakesMembers),
         {T::Members, T::Ping}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tdlib::async::Runtime rt{{.worker_threads = 2}};
        tcp::acceptor relay(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto c = config(2);
        c.relay_urls = {relay_url("127.0.0.1", relay.local_endpoint().port())};
        c.relay.keep_alive = 20ms;
        c.member_keys = made_up_keys(0x7700, 2);
        auto device = Endpoint::bind(rt.executor(), c).value();
        EXPECT_EQ(rt.block_on(frames_to_first_ping(relay, row.bits)), row.want);
        device->close();
    }
}

// Every link taken, one an address, each stalled in its first frame: the longest stalled makes
// room for a newcomer once its window for that frame is over (not before), never the registered
// endpoint's.
TEST(Relay, AtTheCapALinkStalledInItsFirstFrameMakesRoomForANewcomer) {
    RelayServerConfig c;
    c.max_connections = 8;
    c.first_frame_window = 300ms;
    RelayFixture f(c);
    const auto port = f.relay->port();
    Client endpoint{"127.0.0.1", port, {}, 1};
    ASSERT_EQ(f.rt.block_on(endpoint.register_one()), relay_wire::Type::Registered);
    std::vector<std::unique_ptr<Client>> slow;
    for (int a = 0; a < 7; ++a) {
        // Each from a network of its own: none holds more than its share.
        slow.push_back(std::make_unique<Client>(Client{"127.0." + std::to_string(60 + a) + ".1", port, {}, 0}));
        f.rt.block_on(slow.back()->open_links(1));
        // One byte of a first frame.
        const std::uint8_t b = static_cast<std::uint8_t>(relay_wire::Type::Dial);
        ASSERT_EQ(::send(slow.back()->held.front().native_handle(), &b, 1, MSG_NOSIGNAL), 1);
        f.rt.block_on(sleep_for(5ms));
    }
    for (int i = 0; i < 300 && f.relay->stats().connections < 8; ++i) f.rt.block_on(sleep_for(10ms));
    ASSERT_EQ(f.relay->stats().connections, 8u) << "not at full force";
    const auto newcomer = [&](const std::string& ip) {
        auto n = std::make_unique<Client>(Client{ip, port, {}, 0});
        f.rt.block_on(n->open_links(1));
        f.rt.block_on(sleep_for(100ms));
        return n;
    };
    auto early = newcomer("127.0.7.1");
    EXPECT_FALSE(closed_by_relay(slow.front()->held.front())) << "a link within its window was taken";
    f.rt.block_on(sleep_for(c.first_frame_window));
    auto late = newcomer("127.0.7.2");
    EXPECT_FALSE(closed_by_relay(late->held.front()));
    EXPECT_TRUE(closed_by_relay(slow.front()->held.front())) << "the longest stalled makes room";
    for (std::size_t a = 1; a < slow.size(); ++a) EXPECT_FALSE(closed_by_relay(slow[a]->held.front())) << a;
    EXPECT_FALSE(closed_by_relay(endpoint.held.front()));
    EXPECT_EQ(f.relay->stats().registrations, 1u);
}

// Every link taken by strangers, each holding a registration or links that come to no use: a
// member's dial of its device and the device's answering link still get in, as links are shared
// out by network and address, registrations counted, and a link of no use past its window makes
// room. What the holder gives up is its link that has gone least far: a registered endpoint keeps
// its registration while it has links that sent nothing, and a working one (it answered a dial)
// is the last to go.
TEST(Relay, AtTheCapStrangersHoldOnlyTheirShareAndAMembersDialGetsIn) {
    RelayServerConfig c;
    c.max_connections = 13;
    c.max_registrations_per_client = 4;
    c.first_frame_window = 300ms;
    enum class Adversary {
        RegistrationsFewAddresses,
        RegistrationsOneNetwork,
        RegistrationsOneWideNetwork,
        DialsNeverProven,
        BesideTheMembersOwn,
        SilentBeside,
        Working,
    };
    const struct {
        const char* name;
        Adversary how;
    } rows[] = {
        {"registrations of throw-away keys, 4 each from 3 networks", Adversary::RegistrationsFewAddresses},
        {"a registration each from 12 addresses of one network", Adversary::RegistrationsOneNetwork},
        {"a registration each from 12 networks of one wider network", Adversary::RegistrationsOneWideNetwork},
        {"a whole proven dial never proved, one each from 12 networks", Adversary::DialsNeverProven},
        // The member's address holds more than any stranger's: its links are not the ones taken.
        {"the same from 10 networks, the member's address holding 2 registrations", Adversary::BesideTheMembersOwn},
        {"an endpoint's registration beside its links that sent nothing", Adversary::SilentBeside},
        {"an endpoint that answered a dial beside its idle registrations", Adversary::Working},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayFixture f(c);
        const auto port = f.relay->port();
        Client device{"127.0.0.2", port, {}, 0x9100};
        const auto id = device.next_id();
        ASSERT_EQ(f.rt.block_on(device.register_one()), relay_wire::Type::Registered);
        std::vector<std::unique_ptr<Client>> strangers;
        const auto stranger = [&](const std::string& ip) {
            strangers.push_back(std::make_unique<Client>(Client{ip, port, {}, 0x10000u * static_cast<std::uint32_t>(strangers.size() + 1)}));
            return strangers.back().get();
        };
        // The links that must outlive the member's dial.
        std::vector<tcp::socket*> kept;
        f.rt.block_on([&]() -> awaitable<void> {
            switch (row.how) {
                case Adversary::RegistrationsFewAddresses:
                    for (int a = 0; a < 3; ++a) {
                        auto* s = stranger("127.0." + std::to_string(31 + a) + ".1");
                        for (std::size_t i = 0; i < c.max_registrations_per_client; ++i) (void)co_await s->register_one();
                    }
                    break;
                case Adversary::RegistrationsOneNetwork:
                    for (int a = 0; a < 12; ++a) {
                        auto* s = stranger("127.0.40." + std::to_string(a + 1));
                        (void)co_await s->register_one();
                    }
                    break;
                case Adversary::RegistrationsOneWideNetwork:
                    for (int a = 0; a < 12; ++a) {
                        auto* s = stranger("127.3." + std::to_string(a) + ".1");
                        (void)co_await s->register_one();
                    }
                    break;
                case Adversary::DialsNeverProven:
                case Adversary::BesideTheMembersOwn:
                    if (row.how == Adversary::BesideTheMembersOwn) {
                        auto* own = stranger(nat);
                        for (int i = 0; i < 2; ++i) (void)co_await own->register_one();
                    }
                    for (int a = 0; a < (row.how == Adversary::BesideTheMembersOwn ? 10 : 12); ++a) {
                        auto* s = stranger("127.0." + std::to_string(41 + a) + ".1");
                        auto l = co_await s->link();
                        if (!l) continue;
                        const auto as = public_key_of(Client::seed_of(0x9400 + static_cast<std::uint32_t>(a)));
                        std::vector<std::uint8_t> first(id.bytes.begin(), id.bytes.end());
                        first.insert(first.end(), as.bytes.begin(), as.bytes.end());
                        (void)co_await relay_wire::write(*l, relay_wire::Type::DialAs, first);
                        s->held.push_back(std::move(*l));
                    }
                    // Past the window a link has to come to use; their dials, announced before
                    // their proofs, are past the endpoint's time to answer them too.
                    co_await sleep_for(std::max(c.first_frame_window, c.dial_answer_time) + 100ms);
                    break;
                case Adversary::SilentBeside:
                case Adversary::Working: {
                    // The largest holder: an endpoint (its registration first), then 3 more links.
                    auto* x = stranger("127.0.50.1");
                    const auto first_id = x->next_id();
                    (void)co_await x->register_one();
                    if (row.how == Adversary::Working) {
                        // Someone dials it and it answers: a working endpoint's registration.
                        {
                            Client caller{"127.0.90.1", port, {}, 0};
                            auto d = co_await caller.link();
                            if (d && co_await relay_wire::write(*d, relay_wire::Type::Dial, first_id.bytes)) {
                                auto a = co_await answer_next(*x, x->held.front(), 5s);
                                auto got = co_await relay_wire::read(*d, 5s);
                                EXPECT_TRUE(a && got && got->type == relay_wire::Type::Connected) << "the endpoint did not answer";
                            }
                        }
                        // The call's two links are closed: the relay lets them go before the
                        // links that fill it come (else, at the cap, they would make room).
                        for (const auto until = std::chrono::steady_clock::now() + 30s;
                             (f.relay->stats().splices != 0 || f.relay->stats().connections != 2) &&
                             std::chrono::steady_clock::now() < until;)
                            co_await sleep_for(10ms);
                        for (std::size_t i = 0; i < 3; ++i) (void)co_await x->register_one();
                    } else {
                        co_await x->open_links(3);
                    }
                    // The others at a share below it, each from a network of its own.
                    for (int a = 0; a < 4; ++a) {
                        auto* s = stranger("127.0." + std::to_string(51 + a) + ".1");
                        for (int i = 0; i < 2; ++i) (void)co_await s->register_one();
                    }
                    break;
                }
            }
            // The relay takes in the links the kernel has connected as it gets to them.
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (f.relay->stats().connections != c.max_connections && std::chrono::steady_clock::now() < until)
                co_await sleep_for(10ms);
        }());
        ASSERT_EQ(f.relay->stats().connections, c.max_connections) << "not at full force";
        if (row.how == Adversary::SilentBeside || row.how == Adversary::Working) kept.push_back(&strangers.front()->held.front());
        kept.push_back(&device.held.front());

        const auto through = f.rt.block_on([&]() -> awaitable<bool> {
            auto& control = device.held.front();
            co_await drain(control);
            Client member{nat, port, {}, 0};
            auto d = co_await member.link();
            if (!d || !co_await relay_wire::write(*d, relay_wire::Type::Dial, id.bytes)) co_return false;
            auto a = co_await answer_next(device, control, td_test::budget(1s));
            if (!a) co_return false;
            auto got = co_await relay_wire::read(*d, 5s);
            co_return got && got->type == relay_wire::Type::Connected;
        }());
        EXPECT_TRUE(through) << "the member's dial did not get through";
        for (auto* s : kept) EXPECT_FALSE(closed_by_relay(*s)) << "a link that should have stayed was taken";
        EXPECT_LE(f.relay->stats().connections, c.max_connections);
    }
}

// Every link taken by strangers' registrations spread one an address over the member's network or
// the networks around it, so none holds more than one over the member's part: the member's dial
// from the address its device vouched for, or proving its vouched key from a new address, and the
// device's answering link, still get in, each taking a stranger's link, and the device keeps its
// registration.
TEST(Relay, AtTheCapAMembersLinksComeInBeforeAnyShare) {
    RelayServerConfig c;
    c.max_connections = 12;
    const struct {
        const char* name;
        std::string (*address)(int);
        bool from_new_address;
        bool vouching_stranger = false;
    } rows[] = {
        {"one an address of the member's network", [](int i) { return "127.0.9." + std::to_string(20 + i); }, false},
        {"one a network of the member's wider network", [](int i) { return "127.0." + std::to_string(20 + i) + ".1"; }, false},
        {"the same, the member proving its key from a new address",
         [](int i) { return "127.0." + std::to_string(20 + i) + ".1"; }, true},
        // Before they came, an endpoint of theirs vouched for more addresses than the relay
        // remembers in all (the cap in all is the relay's link cap), and then the device for one more.
        {"one an address of the member's network, after a stranger's endpoint vouched for many",
         [](int i) { return "127.0.9." + std::to_string(20 + i); }, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VouchedMember v(c);
        ASSERT_TRUE(v.registered);
        auto& f = v.f;
        if (row.vouching_stranger) {
            Client own{"127.0.40.1", v.port, {}, 0xb000};
            const auto own_id = own.next_id();
            ASSERT_EQ(f.rt.block_on(own.register_one()), relay_wire::Type::Registered);
            std::size_t vouched = 0;
            f.rt.block_on([&]() -> awaitable<void> {
                auto& control = own.held.front();
                for (std::size_t i = 0; i < c.max_connections + 4; ++i) {
                    Client from{"127.0.41." + std::to_string(i + 1), v.port, {}, 0};
                    auto d = co_await from.link();
                    if (!d || !co_await relay_wire::write(*d, relay_wire::Type::Dial, own_id.bytes)) continue;
                    auto a = co_await answer_next(own, control, 5s);
                    auto got = co_await relay_wire::read(*d, 5s);
                    if (!a || !got || got->type != relay_wire::Type::Connected) continue;
                    if (co_await relay_wire::write(control, relay_wire::Type::Vouch, a->first)) ++vouched;
                }
                (void)co_await all_read(control);
            }());
            EXPECT_EQ(vouched, c.max_connections + 4) << "not at full force";
            own.held.clear();
            // The device vouches for another member's address now that the memory is full: it
            // takes the place of the stranger's, not of the device's own first member's.
            Client other{"127.0.9.10", v.port, {}, 0};
            f.rt.block_on(vouch_member(other, v.device, v.id, member_seed + 1));
            for (int i = 0; i < 300 && f.relay->stats().connections > 1; ++i) f.rt.block_on(sleep_for(10ms));
        }
        std::vector<std::unique_ptr<Client>> strangers;
        for (int i = 0; i + 1 < static_cast<int>(c.max_connections); ++i) {
            strangers.push_back(std::make_unique<Client>(Client{row.address(i), v.port, {}, 0x20000u * static_cast<std::uint32_t>(i + 1)}));
            (void)f.rt.block_on(strangers.back()->register_one());
        }
        for (int i = 0; i < 300 && f.relay->stats().connections != c.max_connections; ++i) f.rt.block_on(sleep_for(10ms));
        ASSERT_EQ(f.relay->stats().connections, c.max_connections) << "not at full force";
        const auto through = f.rt.block_on([&]() -> awaitable<bool> {
            auto& control = v.device.held.front();
            co_await drain(control);
            Client moved{"127.0.8.8", v.port, {}, 0};
            std::optional<tcp::socket> d;
            if (row.from_new_address) {
                d = co_await dial_as(moved, v.id, member_seed);
            } else if ((d = co_await v.member.link()) && !co_await relay_wire::write(*d, relay_wire::Type::Dial, v.id.bytes)) {
                co_return false;
            }
            if (!d) co_return false;
            auto a = co_await answer_next(v.device, control, td_test::budget(1s));
            if (!a) co_return false;
            auto got = co_await relay_wire::read(*d, 5s);
            co_return got && got->type == relay_wire::Type::Connected;
        }());
        EXPECT_TRUE(through) << "the member's dial did not get through";
        EXPECT_FALSE(closed_by_relay(v.device.held.front()));
        EXPECT_LE(f.relay->stats().connections, c.max_connections);
    }
}

// An endpoint dialling through a relay that does not take dials proving its key dials there
// plainly on a new link, and from then on plainly at once.
TEST(Relay, ADiallerFallsBackToPlainDialsWhereTheRelayDoesNotTakeProvenOnes) {
    RelayFixture f;
    auto device = f.endpoint(2, {f.url()});
    ASSERT_TRUE(f.registered(device));
    auto member = f.endpoint(3, {});
    Tap old_relay(f.rt, f.relay->port(), std::nullopt, false);
    for (int i = 0; i < 2; ++i) {
        auto conn = f.rt.block_on(member->connect(via_relay(device->id(), old_relay.url()), kAlpn));
        ASSERT_TRUE(conn.has_value()) << "connect " << i << ": " << conn.error().to_string();
        conn->close(0, "done");
    }
    EXPECT_EQ(old_relay.proven_dials(), 1u);
}

// What a relay's registration said is not undone by links closed at its door: a dialler it told
// it takes proven dials keeps to them (no plain dial on the relay that closed one), and one that
// was told nothing is not switched to plain dials by a relay that closed every link unread.
TEST(Relay, ADiallerGoesPlainOnlyOnAnOlderRelaysAnswer) {
    RelayFixture f;
    auto device = f.endpoint(2, {f.url()});
    ASSERT_TRUE(f.registered(device));
    {
        // Registered through the tap, which passes the registration and its answer; the proven
        // dials it closes were the relay's refusals for all the dialler knows.
        Tap closing(f.rt, f.relay->port(), std::nullopt, false);
        auto member = f.endpoint(3, {closing.url()});
        ASSERT_TRUE(f.registered(member));
        for (int i = 0; i < 2; ++i)
            EXPECT_FALSE(f.rt.block_on(member->connect(via_relay(device->id(), closing.url()), kAlpn)).has_value())
                << "connect " << i << " went plain";
        EXPECT_EQ(closing.proven_dials(), 2u);
    }
    {
        Tap full(f.rt, f.relay->port());
        auto member = f.endpoint(4, {});
        full.shut(true);
        EXPECT_FALSE(f.rt.block_on(member->connect(via_relay(device->id(), full.url()), kAlpn)).has_value());
        full.shut(false);
        auto conn = f.rt.block_on(member->connect(via_relay(device->id(), full.url()), kAlpn));
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        conn->close(0, "done");
        EXPECT_EQ(full.proven_dials(), 1u) << "the dial after the door opened was not proven";
    }
}

// Dials `to` from 1,536 addresses of 127.0.16.0/22 in turn, the `loop`-th of `loops` such loops
// each dialling every 2 ms, each link closed once its dial is sent (the relay keeps a dial waiting
// until the endpoint answers or it is dropped). With 8 loops, 4,000 dials a second, faster than
// the endpoint answers them; each address dials less than 3 times a second, within its rate. A
// loop that fell behind (a loaded machine) goes on from now rather than catching up at once: the
// dialler never goes faster than its pace, whatever the scheduler gives this process.
awaitable<void> hop_dials(std::string relay_ip, std::uint16_t port, EndpointId to, std::uint32_t loop, std::uint32_t loops,
                          std::shared_ptr<std::atomic<std::size_t>> sent) {
    const auto dial = relay_wire::encode(relay_wire::Type::Dial, to.bytes);
    asio::steady_timer pace(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t n = loop;; n = (n + loops) % 1536) {
        next = std::max(next + 2ms, std::chrono::steady_clock::now());
        pace.expires_at(next);
        co_await pace.async_wait(use_tuple);
        Client c{"127.0." + std::to_string(16 + n / 256) + "." + std::to_string(n % 256), port, {}, 0, relay_ip};
        auto s = co_await c.link();
        if (!s) continue;
        auto [ec, written] = co_await asio::async_write(*s, asio::buffer(dial), use_tuple);
        if (!ec) ++*sent;
    }
}

// Strangers at every door of the relay, each adversary at the default settings: a member still
// reaches its device through the relay within a second while it lasts, and a new device registers. The /64 rows put the
// strangers on 8 addresses of the on-link /64 the member and its device use (the relay listens on
// it too): each of them counts by its full address, so they never spend the member's share.
TEST(Relay, AMemberReachesItsDeviceWithinASecondWhileStrangersHoldEveryDoor) {
    raise_file_limit();  // both ends of every link live in this process
    const RelayServerConfig defaults;
    RelayFixture f;
    struct Door {
        std::string relay_ip;
        std::uint16_t port;
        std::shared_ptr<Endpoint> device;
    };
    auto member = f.endpoint(3, {});
    // The devices know the member as a daemon's do: once its key is proven on a relayed dial, its
    // device vouches for the dial's address at the relay.
    const auto knows_member = [id = member->id()](const EndpointId& r) { return r == id; };
    const Door v4_door{"127.0.0.1", f.relay->port(), f.endpoint(2, {f.url()}, false, knows_member)};
    ASSERT_TRUE(f.registered(v4_door.device));
    // Made for the first /64 row: the addresses, a relay on the 9th, and a device registered there.
    std::unique_ptr<td_test::LoopbackPrefix> own64;
    std::shared_ptr<RelayServer> relay64;
    std::optional<Door> v6_door;
    // A relay of its own for the hopping row: the member's earlier dials do not spend its rate there.
    std::shared_ptr<RelayServer> hop_relay;
    std::optional<Door> hop_door;

    enum class Adversary { Silent, Trickle, HalfFrame, Unproven, FreshKeys, HeldDials, WaitingDials, Hopping };
    const struct {
        const char* name;
        Adversary how;
        std::size_t per_address;
        bool own64;
    } rows[] = {
        {"silent links, 16 addresses at their full share", Adversary::Silent, defaults.max_connections_per_client, false},
        {"a Register trickled one byte every 0.5 s", Adversary::Trickle, defaults.unproven_registrations_per_client, false},
        {"half a Register, then silence", Adversary::HalfFrame, defaults.max_connections_per_client, false},
        {"registrations under fresh keys, at full share", Adversary::FreshKeys, defaults.max_registrations_per_client, false},
        {"dials to the device held open", Adversary::HeldDials, 2, false},
        // Each address dials once in a while, well within its rate: together they dial the device
        // faster than it can answer, so its waiting dials would turn over before it takes them.
        {"a dialler hopping addresses at the relay", Adversary::Hopping, 0, false},
        {"silent links from the member's own /64, at their full share", Adversary::Silent,
         defaults.max_connections_per_client, true},
        {"registrations never proven, from the member's own /64", Adversary::Unproven,
         defaults.unproven_registrations_per_client, true},
        {"registrations under fresh keys from the member's own /64", Adversary::FreshKeys,
         defaults.max_registrations_per_client, true},
        // Each registers a key of its own and dials it, never answering: every dial it may make waits.
        {"dials from the member's own /64 left waiting, at their full share", Adversary::WaitingDials,
         defaults.waiting_dials_per_client, true},
    };
    std::uint32_t seeds = 1 << 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.own64 && !v6_door) {
            own64 = std::make_unique<td_test::LoopbackPrefix>(9);
            ASSERT_TRUE(own64->ok()) << "cannot give IPv6 addresses to lo here";
            ASSERT_TRUE(own64->seen_on_link());
            RelayServerConfig c;
            c.listen_ip = own64->address(9);
            c.port = 0;
            relay64 = RelayServer::start(f.rt.executor(), c).value();
            v6_door = Door{c.listen_ip, relay64->port(), f.endpoint(4, {relay_url(c.listen_ip, relay64->port())}, false, knows_member)};
            ASSERT_TRUE(f.registered(v6_door->device));
        }
        if (row.how == Adversary::Hopping && !hop_door) {
            RelayServerConfig c;
            c.listen_ip = "127.0.0.1";
            c.port = 0;
            hop_relay = RelayServer::start(f.rt.executor(), c).value();
            // The member's first dial there, before the attack, is vouched for.
            hop_door = Door{c.listen_ip, hop_relay->port(), f.endpoint(5, {relay_url(c.listen_ip, hop_relay->port())}, false, knows_member)};
            ASSERT_TRUE(f.registered(hop_door->device));
            ASSERT_TRUE(f.rt.block_on(member->connect(via_relay(hop_door->device->id(), relay_url(c.listen_ip, hop_relay->port())), kAlpn)));
        }
        const Door& door = row.own64 ? *v6_door : row.how == Adversary::Hopping ? *hop_door : v4_door;
        const auto url = relay_url(door.relay_ip, door.port);
        const auto register_head = relay_wire::encode(relay_wire::Type::Register, door.device->id().bytes);
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<tdlib::async::JoinHandle<void>> tricklers;
        if (row.how == Adversary::Hopping) {
            auto sent = std::make_shared<std::atomic<std::size_t>>(0);
            for (std::uint32_t loop = 0; loop < 8; ++loop)
                tricklers.push_back(f.rt.spawn(hop_dials(door.relay_ip, door.port, door.device->id(), loop, 8, sent)));
            for (int i = 0; i < 500 && *sent < 1'000; ++i) f.rt.block_on(sleep_for(10ms));
            ASSERT_GE(*sent, 1'000u) << "the hopping dialler is not at full force";
        }
        for (int a = 0; a < (row.how == Adversary::Hopping ? 0 : row.own64 ? 8 : 16); ++a) {
            const auto ip = row.own64 ? own64->address(a + 1) : "127.0.3." + std::to_string(2 + a);
            clients.push_back(std::make_unique<Client>(Client{ip, door.port, {}, seeds, door.relay_ip}));
            seeds += 1 << 10;
            auto& c = *clients.back();
            f.rt.block_on([&]() -> awaitable<void> {
                const auto own = c.next_id();
                if (row.how == Adversary::WaitingDials) (void)co_await c.register_one();
                for (std::size_t i = 0; i < row.per_address; ++i) {
                    if (row.how == Adversary::FreshKeys) {
                        (void)co_await c.register_one();
                        continue;
                    }
                    auto s = co_await c.link();
                    if (!s) continue;
                    if (row.how == Adversary::HalfFrame) (void)co_await asio::async_write(*s, asio::buffer(register_head.data(), 2), use_tuple);
                    if (row.how == Adversary::HeldDials) (void)co_await relay_wire::write(*s, relay_wire::Type::Dial, door.device->id().bytes);
                    if (row.how == Adversary::WaitingDials) (void)co_await relay_wire::write(*s, relay_wire::Type::Dial, own.bytes);
                    if (row.how == Adversary::Unproven) {
                        std::array<std::uint8_t, 32> id{};
                        const auto n = c.next_seed++;
                        std::memcpy(id.data(), &n, sizeof n);
                        (void)co_await relay_wire::write(*s, relay_wire::Type::Register, id);
                    }
                    c.held.push_back(std::move(*s));
                }
            }());
            if (row.how == Adversary::Trickle)
                for (auto& s : c.held)  // the trickle owns its link: it goes with the task
                    tricklers.push_back(f.rt.spawn([](tcp::socket s, std::vector<std::uint8_t> bytes) -> awaitable<void> {
                        for (auto b : bytes) {
                            auto [ec, n] = co_await asio::async_write(s, asio::buffer(&b, 1), use_tuple);
                            if (ec) co_return;
                            co_await sleep_for(500ms);
                        }
                    }(std::move(s), register_head)));
        }
        // Against the hopping dialler a try is lost now and then rather than every time: more tries.
        for (int i = 0; i < (row.how == Adversary::Hopping ? 10 : 3); ++i) {
            const auto in_time = f.rt.block_on([&]() -> awaitable<bool> {
                using namespace asio::experimental::awaitable_operators;
                auto to = via_relay(door.device->id(), url);
                auto dial = member->connect(std::move(to), kAlpn);
                auto expiry = sleep_for(td_test::budget(1s));
                auto r = co_await (std::move(dial) || std::move(expiry));

                co_return r.index() == 0 && std::get<0>(r).has_value();
            }());
            EXPECT_TRUE(in_time) << "try " << i;
        }
        // A device from the member's address registers there too.
        EXPECT_TRUE(f.registered(f.endpoint(static_cast<std::uint8_t>(0x60 + (&row - rows)), {url})));
        for (auto& t : tricklers) t.abort();
        for (auto& c : clients) c->held.clear();
    }
    if (relay64) relay64->close();
    if (hop_relay) hop_relay->close();
}

}  // namespace

namespace {

TEST(Relay, EnvironmentSetsRelaysAndDiscovery) {
    struct Case {
        const char* relays;
        const char* discovery;
        bool ok;
        std::vector<std::string> want_relays;
        bool want_discovery;
    } cases[] = {
        {nullptr, nullptr, true, {"relay://kept"}, false},
        {"", "0", true, {}, false},
        {"relay://a:1, relay://b", "ON", true, {"relay://a:1", "relay://b"}, true},
        {"https://a", nullptr, false, {"relay://kept"}, false},
        {nullptr, "maybe", false, {"relay://kept"}, false},
    };
    for (const auto& c : cases) {
        EndpointConfig cfg;
        cfg.relay_urls = {"relay://kept"};
        const auto r = apply_environment(cfg, [&](const char* name) -> const char* {
            return std::string_view(name) == "TD_RELAY_URLS" ? c.relays : c.discovery;
        });
        EXPECT_EQ(r.has_value(), c.ok) << (c.relays ? c.relays : "-") << " " << (c.discovery ? c.discovery : "-");
        EXPECT_EQ(cfg.relay_urls, c.want_relays);
        EXPECT_EQ(cfg.discovery, c.want_discovery);
    }
}

}  // namespace

}  // namespace tests_relay_test

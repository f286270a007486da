#include <chrono>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/memory_secrets.hpp"
#include "td_infra/network/peer_node.hpp"
#include "td_infra/pairing/session_transport.hpp"
#include "td_infra/pairing/wire.hpp"
#include "td_infra/rendezvous/invitation_adapter.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/net.hpp"
#include "td_test/rendezvous_stand_in.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace {

namespace pn = td_infra::network::peer_node;
namespace msg = td_core::pairing::message;
using boost::asio::awaitable;
using td_core::pairing::DialByInvitationError;
using td_core::pairing::PairingEvent;
using td_core::pairing::PairingMessage;
using td_core::pairing::PairingSessionError;
using td_infra::pairing::PairingSessionTransport;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr const char* kResolve = "/v1/pairings/resolve";

msg::Request request(std::string code = "7Q4K-PX2M") {
    return msg::Request{std::move(code), "dev-joiner", "Laptop",
                        td_core::IdentityFingerprint::parse("ABCD1234EFGH5678").value(), {}, {}};
}

std::string ticket_of(const tdlib::p2p::Endpoint& endpoint) {
    return td_infra::network::to_json(td_infra::rendezvous::to_peer_dial_address(endpoint.dial_address())).value();
}

td_test::StandInReply ticket_reply(const std::string& ticket) {
    return {200, nlohmann::json{{"sponsorTicket", ticket}}.dump()};
}

Bytes header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A device's node built the way the daemon builds it: bind, the pairing installation, the router.
struct Device {
    td_test::TempDir dir;
    std::shared_ptr<td_infra_test::MemorySecrets> secrets = std::make_shared<td_infra_test::MemorySecrets>();
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints =
        std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>();
    td_infra::network::identity_store::IdentityStore identity{secrets, fingerprints};
    pn::PeerNode node;
    pn::PairingInstallation pairing;

    Device(tdlib::async::Runtime& rt, const td_test::RendezvousStandIn& rendezvous) {
        pn::PeerNodeConfig config;
        config.bind_ip = "127.0.0.1";
        config.rendezvous_override = rendezvous.base_url();
        config.rendezvous_ca_file = rendezvous.ca_file();
        node = rt.block_on(pn::bind(config, identity)).value();
        pairing = pn::install_pairing(node, config);
        pn::spawn(node);
    }
    ~Device() { node.endpoint->close(); }
    PairingSessionTransport& transport() { return *pairing.transport; }
};

// A bare endpoint speaking raw bytes on the pairing protocol, as a misbehaving peer would.
std::shared_ptr<tdlib::p2p::Endpoint> raw_endpoint(tdlib::async::Runtime& rt, std::uint8_t seed) {
    tdlib::p2p::EndpointConfig c;
    c.secret_seed.fill(seed);
    c.bind_ip = "127.0.0.1";
    c.alpns = {std::string(td_infra::pairing::kPairingAlpn)};
    return tdlib::p2p::Endpoint::bind(rt.executor(), c).value();
}

struct PairingTransportTest : ::testing::Test {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    td_test::TempDir dir;
    td_test::RendezvousStandIn rendezvous{dir.path()};
    Device sponsor{rt, rendezvous};
    Device joiner{rt, rendezvous};

    void SetUp() override { rendezvous.script(kResolve, ticket_reply(ticket_of(*sponsor.node.endpoint))); }

    td_core::pairing::PairingEventReceiver subscribe(Device& d) { return rt.block_on(d.transport().subscribe()).value(); }

    // The next event, or a test failure after 10 s.
    PairingEvent next(td_core::pairing::PairingEventReceiver& rx) {
        tdlib::async::CancellationToken token;
        auto timer = rt.spawn([](tdlib::async::CancellationToken t) -> awaitable<void> {
            co_await tdlib::async::SystemMonotonicClock().sleep(10s);
            t.cancel();
        }(token));
        auto got = rt.block_on(rx.recv(token));
        timer.abort();
        if (!got) throw std::runtime_error("no pairing event within 10 s");
        return std::move(*got);
    }

    std::string dial(Device& d, std::string code = "7Q4K-PX2M") {
        return rt.block_on(d.transport().dial_by_invitation(std::move(code))).value();
    }

    // Opens a pairing stream from a raw endpoint to the sponsor and writes `bytes` on it.
    std::pair<tdlib::p2p::Connection, std::pair<tdlib::p2p::SendStream, tdlib::p2p::RecvStream>> raw_session(
        tdlib::p2p::Endpoint& from, const Bytes& bytes) {
        auto conn = rt.block_on(from.connect(sponsor.node.endpoint->dial_address(),
                                             std::string(td_infra::pairing::kPairingAlpn)))
                        .value();
        auto bi = rt.block_on(conn.open_bi()).value();
        EXPECT_TRUE(rt.block_on(bi.first.write_all(bytes)).has_value());
        return {conn, std::move(bi)};
    }
};

TEST_F(PairingTransportTest, DialledSessionCarriesTheHandshakeBothWays) {
    auto& cap = td_test::log_capture();
    auto events = subscribe(sponsor);
    cap.take_spans();

    const auto first = dial(joiner, "7Q4K-PX2M");
    EXPECT_EQ(first, joiner.node.endpoint->id().short_hex() + ":0");
    EXPECT_EQ(joiner.transport().session_count(), 1u);
    const auto spans = cap.take_spans();
    auto dial_span = std::find_if(spans.begin(), spans.end(), [](const auto& s) { return s.name == "dial_by_invitation"; });
    ASSERT_NE(dial_span, spans.end());
    EXPECT_EQ(dial_span->level, tdlib::log::Level::Info);
    EXPECT_EQ(dial_span->field("code"), td_core::pairing::invitation_code_log_tag("7Q4K-PX2M"));
    // The code is a bearer secret: it appears in no span or event in clear.
    for (const auto& span : spans)
        for (const auto& [name, value] : span.fields) EXPECT_EQ(value.find("7Q4K-PX2M"), std::string::npos) << name;
    for (const auto& event : cap.take())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find("7Q4K-PX2M"), std::string::npos) << name;

    ASSERT_TRUE(rt.block_on(joiner.transport().send(first, request())).has_value());
    auto incoming = std::get<PairingEvent::Incoming>(next(events).value);
    EXPECT_EQ(incoming.session, sponsor.node.endpoint->id().short_hex() + ":0");
    EXPECT_EQ(incoming.message, PairingMessage(request()));
    // Who is talking is what the connection handshake proved, not what the message says.
    EXPECT_EQ(incoming.remote_endpoint_id, joiner.node.endpoint->id().bytes);
    EXPECT_EQ(sponsor.transport().remote_of(incoming.session), joiner.node.endpoint->id().bytes);

    const msg::KeyslotOffer offer{"space-1", Bytes{'{', '}'}, Bytes(32, 5), incoming.session};
    ASSERT_TRUE(rt.block_on(sponsor.transport().send(incoming.session, offer)).has_value());
    EXPECT_EQ(rt.block_on(joiner.transport().recv_next(first)).value(), PairingMessage(offer));

    ASSERT_TRUE(rt.block_on(joiner.transport().send(first, msg::ChallengeResponse{Bytes(32, 1)})).has_value());
    auto received = std::get<PairingEvent::MessageReceived>(next(events).value);
    EXPECT_EQ(received.session, incoming.session);
    EXPECT_EQ(received.message, PairingMessage(msg::ChallengeResponse{Bytes(32, 1)}));

    // A second session on each side takes the next number.
    const auto second = dial(joiner);
    EXPECT_EQ(second, joiner.node.endpoint->id().short_hex() + ":1");
    ASSERT_TRUE(rt.block_on(joiner.transport().send(second, request())).has_value());
    EXPECT_EQ(std::get<PairingEvent::Incoming>(next(events).value).session,
              sponsor.node.endpoint->id().short_hex() + ":1");

    // The sponsor ends the first session after its last message; the joiner reads it, then the end.
    ASSERT_TRUE(rt.block_on(sponsor.transport().send(incoming.session, msg::Confirm{
        "space-1", "dev-sponsor", "Desk", td_core::IdentityFingerprint::parse("WXYZ9876WXYZ5432").value(), {}}))
                    .has_value());
    ASSERT_TRUE(rt.block_on(sponsor.transport().close(incoming.session, "paired")).has_value());
    EXPECT_TRUE(std::holds_alternative<msg::Confirm>(*rt.block_on(joiner.transport().recv_next(first)).value()));
    EXPECT_EQ(rt.block_on(joiner.transport().recv_next(first)).value(), std::nullopt);

    // The joiner ends cleanly: the sponsor's last event of that session has no reason.
    ASSERT_TRUE(rt.block_on(joiner.transport().close(first, "done")).has_value());
    auto closed = std::get<PairingEvent::Closed>(next(events).value);
    EXPECT_EQ(closed.session, incoming.session);
    EXPECT_EQ(closed.reason, std::nullopt);

    // Closed ids are gone; closing again still succeeds.
    EXPECT_EQ(rt.block_on(joiner.transport().send(first, request())).error(),
              (PairingSessionError{PairingSessionError::Kind::NotFound, first}));
    EXPECT_TRUE(rt.block_on(joiner.transport().close(first, "again")).has_value());
    EXPECT_EQ(joiner.transport().session_count(), 1u);
}

TEST_F(PairingTransportTest, LaterFramesThatFailEndTheSessionWithAReason) {
    auto events = subscribe(sponsor);
    auto stranger = raw_endpoint(rt, 0x41);
    const Bytes first = td_infra::pairing::encode_frame(request());
    Bytes other_version = td_infra::pairing::encode_body(msg::ChallengeResponse{Bytes(32, 1)});
    other_version[0] = 3;
    // The largest frame taken: a Reject whose text fills 64 KiB exactly.
    const std::string long_text(td_infra::pairing::kMaxFrameBody - 6, 'x');
    const auto largest = td_infra::pairing::encode_frame(msg::Reject{{td_core::pairing::RejectReason::Kind::Internal, long_text}});
    ASSERT_EQ(largest.size(), 4 + td_infra::pairing::kMaxFrameBody);

    const struct {
        const char* name;
        Bytes later;
        std::optional<std::string> reason;  // nullopt: the session delivers the frame and stays
    } cases[] = {
        {"a frame of exactly 64 KiB", largest, std::nullopt},
        {"another wire version", concat(header(static_cast<std::uint32_t>(other_version.size())), other_version),
         "internal session error: wire decode: unsupported wire version 3 (this build understands 2)"},
        {"an empty frame", header(0), "internal session error: wire decode: pairing message decode failed: unexpected end of buffer"},
        // Announced lengths over the limit are refused on their four bytes alone: no body follows.
        {"64 KiB + 1", header(td_infra::pairing::kMaxFrameBody + 1),
         "internal session error: frame of 65537 bytes exceeds the 65536-byte limit"},
        {"4 GiB", header(0xffffffffu), "internal session error: frame of 4294967295 bytes exceeds the 65536-byte limit"},
    };
    for (const auto& c : cases) {
        auto [conn, bi] = raw_session(*stranger, first);
        auto incoming = std::get<PairingEvent::Incoming>(next(events).value);
        ASSERT_TRUE(rt.block_on(bi.first.write_all(c.later)).has_value()) << c.name;
        auto event = next(events);
        if (!c.reason) {
            EXPECT_TRUE(std::holds_alternative<PairingEvent::MessageReceived>(event.value)) << c.name;
            (void)bi.first.finish();
            event = next(events);
        }
        auto closed = std::get<PairingEvent::Closed>(event.value);
        EXPECT_EQ(closed.session, incoming.session) << c.name;
        EXPECT_EQ(closed.reason, c.reason) << c.name;
        rt.block_on(sponsor.transport().close(incoming.session, "failed"));
    }
    EXPECT_EQ(sponsor.transport().session_count(), 0u);
}

TEST_F(PairingTransportTest, FirstFramesThatFailRegisterNothing) {
    auto& cap = td_test::log_capture();
    auto events = subscribe(sponsor);
    auto stranger = raw_endpoint(rt, 0x42);
    const struct {
        const char* name;
        Bytes bytes;
        std::string warning;
    } cases[] = {
        {"empty frame", header(0), "pairing first-frame decode failed; dropping connection"},
        {"partial length", {0, 0}, "pairing first-frame length read failed; dropping connection"},
        {"64 KiB + 1", header(td_infra::pairing::kMaxFrameBody + 1), "pairing first-frame length read failed; dropping connection"},
        {"4 GiB", header(0xffffffffu), "pairing first-frame length read failed; dropping connection"},
    };
    for (const auto& c : cases) {
        cap.take();
        auto [conn, bi] = raw_session(*stranger, c.bytes);
        // A partial prefix is only complete once the stream ends; over-long ones are judged at once.
        if (c.bytes.size() < 4) (void)bi.first.finish();
        EXPECT_EQ(rt.block_on(conn.closed()).kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << c.name;
        auto warned = cap.find(c.warning);
        ASSERT_TRUE(warned.has_value()) << c.name;
        EXPECT_EQ(warned->field("remote"), stranger->id().to_hex()) << c.name;
    }
    // The next good session still numbers from zero: nothing was registered for those above.
    auto [conn, bi] = raw_session(*stranger, td_infra::pairing::encode_frame(request()));
    EXPECT_EQ(std::get<PairingEvent::Incoming>(next(events).value).session,
              sponsor.node.endpoint->id().short_hex() + ":0");
}

TEST_F(PairingTransportTest, JoinerReadsCleanEndsPartialPrefixesAndRefusesOverlongFrames) {
    // A sponsor written by hand: it answers each session with scripted bytes, then ends its side.
    auto raw_sponsor = raw_endpoint(rt, 0x43);
    rendezvous.script(kResolve, ticket_reply(ticket_of(*raw_sponsor)));
    auto answer = [&](Bytes bytes, bool finish) {
        rt.spawn([](std::shared_ptr<tdlib::p2p::Endpoint> ep, Bytes bytes, bool finish) -> awaitable<void> {
            auto conn = co_await ep->accept();
            if (!conn) co_return;
            auto bi = co_await conn->accept_bi();
            if (!bi) co_return;
            (void)co_await bi->first.write_all(bytes);
            if (finish) (void)bi->first.finish();
            co_await conn->closed();
        }(raw_sponsor, std::move(bytes), finish));
    };
    const auto reject = td_infra::pairing::encode_frame(msg::Reject{{td_core::pairing::RejectReason::Kind::Timeout, {}}});
    auto& t = joiner.transport();

    answer(reject, true);
    auto s = dial(joiner);
    EXPECT_TRUE(std::holds_alternative<msg::Reject>(*rt.block_on(t.recv_next(s)).value()));
    EXPECT_EQ(rt.block_on(t.recv_next(s)).value(), std::nullopt);
    rt.block_on(t.close(s, "done"));

    answer({0, 0}, true);
    s = dial(joiner);
    EXPECT_EQ(rt.block_on(t.recv_next(s)).error().to_string(), "pairing session already closed");
    rt.block_on(t.close(s, "done"));

    // Refused right after the four length bytes, with the sponsor still holding its stream open.
    answer(header(td_infra::pairing::kMaxFrameBody + 1), false);
    s = dial(joiner);
    EXPECT_EQ(rt.block_on(t.recv_next(s)).error().to_string(),
              "internal session error: frame of 65537 bytes exceeds the 65536-byte limit");
    EXPECT_EQ(t.session_count(), 0u);
}

TEST_F(PairingTransportTest, DialFailuresMapAndLeaveNothingBehind) {
    const auto closed_port = td_test::free_loopback_port();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x45);
    const auto unreachable = nlohmann::json{{"id", tdlib::p2p::public_key_of(seed).to_hex()}, {"addrs", {{{"Ip", fmt::format("127.0.0.1:{}", closed_port)}}}}}.dump();
    using DK = DialByInvitationError::Kind;
    const struct {
        const char* name;
        td_test::StandInReply reply;
        DK kind;
        std::string text;  // Internal: its text, or its start when it ends in "…"
    } cases[] = {
        {"404", {404, ""}, DK::InvitationNotFound, "invitation not found"},
        {"410", {410, ""}, DK::InvitationExpired, "invitation has expired"},
        {"409", {409, ""}, DK::Internal, "rendezvous resolve: unexpected 409"},
        {"503", {503, ""}, DK::RendezvousUnavailable, "pairing invitation service unavailable"},
        {"400 with a slug", {400, R"({"error":{"code":"invalid_code"}})"}, DK::Internal, "rendezvous resolve: status 400 slug=invalid_code"},
        {"400 without a body", {400, ""}, DK::Internal, "rendezvous resolve: status 400 slug=unknown"},
        {"ticket not JSON", ticket_reply("not json"), DK::Internal, "sponsor ticket decode: …"},
        {"ticket without id", ticket_reply(R"({"addrs":[]})"), DK::Internal, "sponsor ticket decode: …"},
        {"sponsor unreachable", ticket_reply(unreachable), DK::SponsorUnreachable, "sponsor is not reachable"},
    };
    for (const auto& c : cases) {
        rendezvous.script(kResolve, c.reply);
        auto dialled = rt.block_on(joiner.transport().dial_by_invitation("7Q4K-PX2M"));
        ASSERT_FALSE(dialled.has_value()) << c.name;
        EXPECT_EQ(dialled.error().kind, c.kind) << c.name;
        const auto text = dialled.error().to_string();
        if (c.text.ends_with("…")) {
            EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - std::string("…").size()))) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }

    // A service nobody answers at.
    auto https = std::make_shared<td_infra::network::HttpsClient>(
        td_infra::network::HttpsClientConfig{.ca_file = rendezvous.ca_file()});
    auto nowhere = std::make_shared<td_infra::rendezvous::RendezvousClient>(
        fmt::format("https://127.0.0.1:{}", closed_port), https);
    PairingSessionTransport lone(joiner.node.endpoint, nowhere, rt.executor());
    EXPECT_EQ(rt.block_on(lone.dial_by_invitation("7Q4K-PX2M")).error().kind, DK::RendezvousUnavailable);

    EXPECT_EQ(joiner.transport().session_count(), 0u);
    EXPECT_EQ(lone.session_count(), 0u);
    // The counter only moves for registered sessions.
    rendezvous.script(kResolve, ticket_reply(ticket_of(*sponsor.node.endpoint)));
    EXPECT_EQ(dial(joiner), joiner.node.endpoint->id().short_hex() + ":0");
}

TEST_F(PairingTransportTest, AbandonedSessionsLeaveTheTableEmpty) {
    auto& cap = td_test::log_capture();
    auto& j = joiner.transport();
    // Without a subscriber the sponsor closes each session it cannot announce.
    for (int i = 0; i < 50; ++i) {
        auto s = dial(joiner);
        ASSERT_TRUE(rt.block_on(j.send(s, request())).has_value());
        EXPECT_EQ(rt.block_on(j.recv_next(s)).value(), std::nullopt);  // the sponsor ended its side
        rt.block_on(j.close(s, "abandoned"));
    }
    EXPECT_TRUE(cap.find("pairing event dropped: no subscriber installed").has_value());
    EXPECT_EQ(sponsor.transport().session_count(), 0u);

    // With one, every session is closed by whoever handles its last event.
    auto events = subscribe(sponsor);
    for (int i = 0; i < 50; ++i) {
        auto s = dial(joiner);
        ASSERT_TRUE(rt.block_on(j.send(s, request())).has_value());
        rt.block_on(j.close(s, "abandoned"));
        auto id = std::get<PairingEvent::Incoming>(next(events).value).session;
        EXPECT_EQ(std::get<PairingEvent::Closed>(next(events).value).session, id);
        rt.block_on(sponsor.transport().close(id, "peer went away"));
    }
    EXPECT_EQ(sponsor.transport().session_count(), 0u);
    EXPECT_EQ(j.session_count(), 0u);
}

TEST_F(PairingTransportTest, OneRemoteHoldsOnlyAFewUnfinishedSessions) {
    auto& cap = td_test::log_capture();
    auto events = subscribe(sponsor);
    const auto per_remote = td_infra::pairing::AcceptedSessionLimits{}.per_remote;
    std::vector<std::string> held;
    for (std::size_t i = 0; i < per_remote; ++i) {
        held.push_back(dial(joiner));
        ASSERT_TRUE(rt.block_on(joiner.transport().send(held.back(), request())).has_value());
        (void)std::get<PairingEvent::Incoming>(next(events).value);
    }
    cap.take();
    auto over = dial(joiner);
    ASSERT_TRUE(rt.block_on(joiner.transport().send(over, request())).has_value());
    EXPECT_FALSE(rt.block_on(joiner.transport().recv_next(over)).has_value());  // its connection was dropped
    EXPECT_TRUE(cap.find("pairing session refused: too many open pairing sessions; dropping connection").has_value());

    // Another device is not held back by the first one.
    auto stranger = raw_endpoint(rt, 0x44);
    auto [conn, bi] = raw_session(*stranger, td_infra::pairing::encode_frame(request()));
    EXPECT_EQ(std::get<PairingEvent::Incoming>(next(events).value).remote_endpoint_id, stranger->id().bytes);
    EXPECT_EQ(sponsor.transport().session_count(), per_remote + 1);
}

TEST_F(PairingTransportTest, ANewSubscriberTakesOverAndConcurrentSendsStayWhole) {
    auto old_events = subscribe(sponsor);
    auto events = subscribe(sponsor);
    const auto s = dial(joiner);
    // Two frames near the limit, sent at once: each must arrive whole, never interleaved.
    const msg::Reject a{{td_core::pairing::RejectReason::Kind::Internal, std::string(60000, 'a')}};
    const msg::Reject b{{td_core::pairing::RejectReason::Kind::Internal, std::string(60000, 'b')}};
    auto first = rt.spawn(joiner.transport().send(s, a));
    auto second = rt.spawn(joiner.transport().send(s, b));
    EXPECT_TRUE(rt.block_on(first.join()).value().has_value());
    EXPECT_TRUE(rt.block_on(second.join()).value().has_value());

    auto incoming = std::get<PairingEvent::Incoming>(next(events).value);
    auto received = std::get<PairingEvent::MessageReceived>(next(events).value);
    std::set<std::string> texts{std::get<msg::Reject>(incoming.message).reason.text,
                                std::get<msg::Reject>(received.message).reason.text};
    EXPECT_EQ(texts, (std::set<std::string>{a.reason.text, b.reason.text}));
    // The replaced receiver hears nothing of sessions accepted after the replacement.
    EXPECT_EQ(old_events.try_recv().error(), tdlib::async::TryRecvError::Closed);
}

TEST(PairingAddress, RelayKnownLeavesDirectAddressesOut) {
    td_infra::network::PeerDialAddress a;
    a.addrs.insert(td_infra::network::SocketAddress::v4({127, 0, 0, 1}, 7000));
    a.addrs.insert(td_infra::network::SocketAddress::v4({10, 0, 0, 2}, 7000));
    EXPECT_EQ(td_infra::pairing::publishable_address(a), a);
    auto with_relay = a;
    with_relay.addrs.insert(td_infra::network::RelayUrl::parse("relay://relay.example.test:3340").value());
    const auto published = td_infra::pairing::publishable_address(with_relay);
    ASSERT_EQ(published.addrs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<td_infra::network::RelayUrl>(*published.addrs.begin()));
}

}  // namespace

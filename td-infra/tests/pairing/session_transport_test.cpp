#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/memory_secrets.hpp"
#include "td_infra/network/peer_node.hpp"
#include "td_infra/pairing/session_transport.hpp"
#include "td_infra/pairing/wire.hpp"
#include "td_infra/rendezvous/invitation_adapter.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_test/child_process.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/net.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/rendezvous_stand_in.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace pairing_session_transport_test {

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

    Device(tdlib::async::Runtime& rt, const td_test::RendezvousStandIn& rendezvous,
           td_infra::pairing::AcceptedSessionLimits limits = {}) {
        pn::PeerNodeConfig config;
        config.bind_ip = "127.0.0.1";
        config.pairing_sessions = limits;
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
            tdlib::async::SystemMonotonicClock clock;
            co_await clock.sleep(10s);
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
        tdlib::p2p::Endpoint& from, const Bytes& bytes, Device* to = nullptr) {
        auto conn = rt.block_on(from.connect((to ? *to : sponsor).node.endpoint->dial_address(),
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
    // Every failure warned about, not one per burst: each case's warning is checked.
    Device sponsor{rt, rendezvous, {.warning_interval = 0ms}};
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
        auto [conn, bi] = raw_session(*stranger, c.bytes, &sponsor);
        // A partial prefix is only complete once the stream ends; over-long ones are judged at once.
        if (c.bytes.size() < 4) (void)bi.first.finish();
        EXPECT_EQ(rt.block_on(conn.closed()).kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << c.name;
        auto warned = cap.find(c.warning);
        ASSERT_TRUE(warned.has_value()) << c.name;
        EXPECT_EQ(warned->field("remote"), stranger->id().to_hex()) << c.name;
    }
    // The next good session still numbers from zero: nothing was registered for those above.
    auto [conn, bi] = raw_session(*stranger, td_infra::pairing::encode_frame(request()), &sponsor);
    EXPECT_EQ(std::get<PairingEvent::Incoming>(next(events).value).session,
              sponsor.node.endpoint->id().short_hex() + ":0");
}

// Malformed first frames from fresh keys, as fast as a stranger can send them: one warning for
// the burst.
TEST_F(PairingTransportTest, MalformedFirstFramesAreWarnedAboutOncePerBurst) {
    auto& cap = td_test::log_capture();
    auto events = subscribe(sponsor);
    cap.take();
    for (std::uint8_t k = 0; k < 12; ++k) {
        auto stranger = raw_endpoint(rt, static_cast<std::uint8_t>(0x50 + k));
        auto [conn, bi] = raw_session(*stranger, k % 2 ? header(0) : header(0xffffffffu));
        const auto closed = rt.block_on(conn.closed());
        EXPECT_EQ(closed.kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << "stranger " << int(k) << ": " << closed.to_string();
        stranger->close();
    }
    std::vector<std::string> warned;
    for (const auto& e : cap.take())
        if (e.level == tdlib::log::Level::Warn && e.target == "td_infra::pairing::session_transport")
            warned.push_back(e.message + " " + e.field("failed_since_last_warning"));
    EXPECT_EQ(warned, std::vector<std::string>{"pairing first-frame length read failed; dropping connection 0"});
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
        {"429 after failed lookups", {429, R"({"error":{"code":"too_many_failed_lookups"}})"}, DK::RendezvousUnavailable,
         "pairing invitation service unavailable: the rendezvous service refuses lookups from this address after too "
         "many unknown codes; try again in a minute"},
        {"503 busy", {503, R"({"error":{"code":"busy"}})"}, DK::RendezvousUnavailable,
         "pairing invitation service unavailable: the rendezvous service refuses lookups from addresses that failed "
         "while too many unknown codes are tried; try again in a minute"},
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
    auto down = rt.block_on(lone.dial_by_invitation("7Q4K-PX2M"));
    EXPECT_EQ(down.error().kind, DK::RendezvousUnavailable);
    // The joiner is told why: the service was not reached.
    EXPECT_TRUE(down.error().to_string().starts_with("pairing invitation service unavailable: cannot reach the rendezvous service at "))
        << down.error().to_string();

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

TEST_F(PairingTransportTest, OneKeyOneSourceAndTheNodeEachHoldOnlyAFewConnections) {
    TD_LOG_CAPTURE_OR_SKIP(cap);
    using Limits = td_infra::pairing::AcceptedSessionLimits;
    const struct {
        const char* name;
        Limits limits;
        bool new_key_each;  // false: every connection comes from one key
        std::size_t held;   // connections held before the next is refused
        bool takes_oldest;  // the next takes the place of the one held longest instead
        bool first_frames = false;  // those held have sent their first frame
    } cases[] = {
        {"one key", {.total = 64, .per_remote = 4, .per_source = 64}, false, 4, false},
        // Every key from 127.0.0.1: only the source address ties them together. A source at its
        // share makes room for a newcomer of its own while one of its sessions has sent no frame:
        // strangers holding a joiner's address without a word cannot keep it out.
        {"one source, a new key each time, silent", {.total = 64, .per_remote = 4, .per_source = 4}, true, 4, true},
        {"one source, a new key each time, each first frame in", {.total = 64, .per_remote = 4, .per_source = 4}, true, 4, false,
         true},
        // A full node refuses nobody: the stranger that has held its place longest makes room.
        {"the whole node", {.total = 6, .per_remote = 64, .per_source = 64}, true, 6, true},
    };
    std::uint8_t seed = 0x50;
    for (const auto& c : cases) {
        cap->take();
        Device guarded(rt, rendezvous, c.limits);
        auto events = rt.block_on(guarded.transport().subscribe()).value();
        std::vector<std::shared_ptr<tdlib::p2p::Endpoint>> keys{raw_endpoint(rt, seed++)};
        auto connect = [&] {
            if (c.new_key_each) keys.push_back(raw_endpoint(rt, seed++));
            return rt.block_on(keys.back()->connect(guarded.node.endpoint->dial_address(),
                                                    std::string(td_infra::pairing::kPairingAlpn)))
                .value();
        };
        // Silent ones count as much as sessions: a slot is taken on arrival.
        std::vector<tdlib::p2p::Connection> held;
        std::vector<std::pair<tdlib::p2p::SendStream, tdlib::p2p::RecvStream>> streams;
        for (std::size_t i = 0; i < c.held; ++i) {
            held.push_back(connect());
            ASSERT_TRUE(td_test::eventually([&] { return guarded.transport().accepted_count() == i + 1; }, 10s)) << c.name;
            if (c.first_frames) {
                streams.push_back(rt.block_on(held.back().open_bi()).value());
                ASSERT_TRUE(rt.block_on(streams.back().first.write_all(td_infra::pairing::encode_frame(request())))) << c.name;
                ASSERT_TRUE(std::holds_alternative<PairingEvent::Incoming>(next(events).value)) << c.name;
            }
        }
        auto over = connect();
        const auto refused = rt.block_on((c.takes_oldest ? held.front() : over).closed());
        EXPECT_EQ(refused.kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << c.name;
        EXPECT_EQ(refused.code, 2u) << c.name;
        EXPECT_TRUE(td_test::eventually([&] { return guarded.transport().accepted_count() == c.held; }, 10s)) << c.name;
        if (c.takes_oldest) {
            EXPECT_FALSE(over.close_reason().has_value()) << c.name;
            held.front() = std::move(over);
        } else {
            auto warned = cap->find("pairing session refused: too many open pairing sessions; dropping connection");
            ASSERT_TRUE(warned.has_value()) << c.name;
            EXPECT_EQ(warned->field("source").rfind("127.0.0.1:", 0), 0u) << c.name;
        }
        if (c.first_frames) {
            // A joiner refused so (from the same source) is told why and when to try again, at
            // whichever step the refusal meets it.
            rendezvous.script(kResolve, ticket_reply(ticket_of(*guarded.node.endpoint)));
            std::string told;
            if (auto dialled = rt.block_on(joiner.transport().dial_by_invitation("7Q4K-PX2M")); !dialled) {
                told = dialled.error().detail;
            } else if (auto sent = rt.block_on(joiner.transport().send(*dialled, request())); !sent) {
                told = sent.error().detail;
            } else if (auto read = rt.block_on(joiner.transport().recv_next(*dialled)); !read) {
                told = read.error().detail;
            }
            EXPECT_TRUE(told.starts_with(td_core::pairing::kSessionsFullRefusal)) << c.name << ": " << told;
            EXPECT_TRUE(told.ends_with("; try again in 10 s")) << told;
            rendezvous.script(kResolve, ticket_reply(ticket_of(*sponsor.node.endpoint)));
        }

        // A slot given back is taken again.
        held.front().close(0, "done");
        ASSERT_TRUE(td_test::eventually([&] { return guarded.transport().accepted_count() == c.held - 1; }, 10s)) << c.name;
        held.front() = connect();
        auto bi = rt.block_on(held.front().open_bi()).value();
        ASSERT_TRUE(rt.block_on(bi.first.write_all(td_infra::pairing::encode_frame(request())))) << c.name;
        // (A held session's end is told first.)
        auto event = next(events);
        while (std::holds_alternative<PairingEvent::Closed>(event.value)) event = next(events);
        EXPECT_EQ(std::get<PairingEvent::Incoming>(event.value).remote_endpoint_id, keys.back()->id().bytes) << c.name;
        if (!c.new_key_each) {
            // Another key is not held back by the first one.
            keys.push_back(raw_endpoint(rt, seed++));
            auto other = rt.block_on(keys.back()->connect(guarded.node.endpoint->dial_address(),
                                                          std::string(td_infra::pairing::kPairingAlpn)));
            ASSERT_TRUE(other.has_value());
            EXPECT_TRUE(td_test::eventually([&] { return guarded.transport().accepted_count() == c.held + 1; }, 10s));
        }
        for (auto& k : keys) k->close();
    }
}

TEST_F(PairingTransportTest, SilentConnectionsAreClosedAtTheDeadline) {
    TD_LOG_CAPTURE_OR_SKIP(cap);
    cap->take();
    Device guarded(rt, rendezvous, {.step_deadline = 300ms});
    auto events = rt.block_on(guarded.transport().subscribe()).value();
    auto stranger = raw_endpoint(rt, 0x46);
    auto connect = [&] {
        return rt.block_on(stranger->connect(guarded.node.endpoint->dial_address(),
                                             std::string(td_infra::pairing::kPairingAlpn)))
            .value();
    };
    // A joiner that sends its first frame in time keeps its session past the deadline.
    rendezvous.script(kResolve, ticket_reply(ticket_of(*guarded.node.endpoint)));
    const auto on_time = dial(joiner);
    ASSERT_TRUE(rt.block_on(joiner.transport().send(on_time, request())).has_value());
    const auto accepted = std::get<PairingEvent::Incoming>(next(events).value).session;
    // Its code was valid: no deadline applies to it from now on.
    guarded.transport().mark_proven(accepted);

    const struct {
        const char* name;
        std::optional<Bytes> sent;  // nullopt: not even a stream is opened
    } cases[] = {
        {"no stream", std::nullopt},
        {"a stream and nothing on it", Bytes{}},
        {"half a length", Bytes{0, 0}},
        {"a length and half its body", concat(header(8), Bytes{2, 0, 0, 0})},
        // A whole first frame is no proof: the deadline runs until its code is found valid.
        {"a whole request, its code never found valid", td_infra::pairing::encode_frame(request())},
    };
    for (const auto& c : cases) {
        auto conn = connect();
        std::optional<std::pair<tdlib::p2p::SendStream, tdlib::p2p::RecvStream>> bi;
        if (c.sent) {
            bi = rt.block_on(conn.open_bi()).value();
            ASSERT_TRUE(rt.block_on(bi->first.write_all(*c.sent)).has_value()) << c.name;
        }
        ASSERT_TRUE(td_test::eventually([&] { return conn.close_reason().has_value(); }, 10s)) << c.name;
        const auto closed = *conn.close_reason();
        EXPECT_EQ(closed.kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << c.name;
        EXPECT_EQ(closed.code, 3u) << c.name;
    }
    // The one that sent its request was announced, then ended; as the sponsor would, it is closed.
    const auto unproven = std::get<PairingEvent::Incoming>(next(events).value).session;
    EXPECT_EQ(std::get<PairingEvent::Closed>(next(events).value).session, unproven);
    ASSERT_TRUE(rt.block_on(guarded.transport().close(unproven, "closed by peer")).has_value());
    EXPECT_TRUE(td_test::eventually([&] { return guarded.transport().accepted_count() == 1; }, 10s));
    // One warning for the run of them, not one each.
    std::size_t warnings = 0;
    for (const auto& e : cap->take()) warnings += e.message == "pairing session not proven in time; dropping connection";
    EXPECT_EQ(warnings, 1u);

    const msg::KeyslotOffer offer{"space-1", Bytes{'{', '}'}, Bytes(32, 5), accepted};
    ASSERT_TRUE(rt.block_on(guarded.transport().send(accepted, offer)).has_value());
    EXPECT_EQ(rt.block_on(joiner.transport().recv_next(on_time)).value(), PairingMessage(offer));
}

TEST_F(PairingTransportTest, AClosedSessionIsClosedOnTheWireAndNothingMoreOfItIsRead) {
    auto events = subscribe(sponsor);
    auto stranger = raw_endpoint(rt, 0x47);
    auto [conn, bi] = raw_session(*stranger, td_infra::pairing::encode_frame(request()));
    const auto id = std::get<PairingEvent::Incoming>(next(events).value).session;
    EXPECT_EQ(sponsor.transport().accepted_count(), 1u);

    // As the sponsor ends a session it rejects: the Reject, then the end of its side and the connection.
    const msg::Reject reject{{td_core::pairing::RejectReason::Kind::InvitationMismatch, {}}};
    ASSERT_TRUE(rt.block_on(sponsor.transport().send(id, reject)).has_value());
    ASSERT_TRUE(rt.block_on(sponsor.transport().close(id, "reject: InvitationMismatch")).has_value());
    Bytes got(td_infra::pairing::encode_frame(reject).size());
    ASSERT_TRUE(rt.block_on(bi.second.read_exact(got)).has_value());
    EXPECT_EQ(got, td_infra::pairing::encode_frame(reject));
    const auto closed = rt.block_on(conn.closed());
    EXPECT_EQ(closed.kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(closed.code, 0u);

    // Whatever the stranger still sends is not read: at most a Closed without a reason follows.
    for (int i = 0; i < 100; ++i)
        if (!rt.block_on(bi.first.write_all(td_infra::pairing::encode_frame(request())))) break;
    EXPECT_TRUE(td_test::eventually([&] { return sponsor.transport().accepted_count() == 0; }, 10s));
    auto [conn2, bi2] = raw_session(*stranger, td_infra::pairing::encode_frame(request()));
    for (auto event = next(events); !std::holds_alternative<PairingEvent::Incoming>(event.value); event = next(events)) {
        auto* last = std::get_if<PairingEvent::Closed>(&event.value);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->session, id);
        EXPECT_EQ(last->reason, std::nullopt);
    }
}

struct FloodTally {
    std::mutex mu;
    std::map<std::string, std::size_t> ends;
};

// One connection that sends half a length prefix and then nothing, held until the sponsor ends it.
awaitable<void> hold_until_closed(std::shared_ptr<tdlib::p2p::Endpoint> from, tdlib::p2p::DialAddress to,
                                  std::shared_ptr<FloodTally> tally) {
    std::string end;
    const std::string alpn(td_infra::pairing::kPairingAlpn);
    const Bytes half_a_length(2, 0);
    // Handshakes beyond the endpoint's limit are refused: such a host simply tries again.
    auto conn = co_await from->connect(to, alpn);
    for (int retry = 0; !conn && retry < 50; ++retry) conn = co_await from->connect(to, alpn);
    if (conn) {
        auto bi = co_await conn->open_bi();
        if (bi) (void)co_await bi->first.write_all(half_a_length);
        const auto why = co_await conn->closed();
        end = why.kind == tdlib::p2p::CloseReason::Kind::ApplicationClosed ? fmt::format("code {}", why.code)
                                                                            : why.to_string();
    } else {
        end = "not connected";
    }
    std::lock_guard lk(tally->mu);
    ++tally->ends[end];
}

// A stranger's host opening thousands of pairing connections that never finish their first
// frame, from keys of its own; run as a child so that the sponsor's figures are its own.
TEST(PairingFloodChild, DISABLED_OpenAndHold) {
    const char* id = std::getenv("TD_FLOOD_SPONSOR_ID");
    ASSERT_NE(id, nullptr);
    const auto count = static_cast<std::size_t>(std::atoi(std::getenv("TD_FLOOD_COUNT")));
    const auto port = static_cast<std::uint16_t>(std::atoi(std::getenv("TD_FLOOD_PORT")));
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    tdlib::async::Runtime rt{{.worker_threads = 2}};
    const tdlib::p2p::DialAddress sponsor{*tdlib::p2p::EndpointId::from_hex(id), {}, {tdlib::p2p::SocketAddr::v4({127, 0, 0, 1}, port)}};
    constexpr std::size_t kKeys = 50;
    std::vector<std::shared_ptr<tdlib::p2p::Endpoint>> keys;
    for (std::size_t k = 0; k < kKeys; ++k) keys.push_back(raw_endpoint(rt, static_cast<std::uint8_t>(0x80 + k)));

    auto tally = std::make_shared<FloodTally>();
    // A few hundred in the air at once, all of them held until the sponsor ends them.
    for (std::size_t started = 0; started < count;) {
        std::vector<tdlib::async::JoinHandle<void>> wave;
        for (std::size_t i = 0; i < 300 && started < count; ++i, ++started)
            wave.push_back(rt.spawn(hold_until_closed(keys[started % kKeys], sponsor, tally)));
        for (auto& h : wave) (void)rt.block_on(h.join());
    }
    for (const auto& [end, n] : tally->ends) std::printf("ended %s: %zu\n", end.c_str(), n);
    std::fflush(stdout);
}

std::size_t open_files() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

TEST_F(PairingTransportTest, ThousandsOfConnectionsThatNeverSendAFrameLeaveTheSponsorBounded) {
    TD_LOG_CAPTURE_OR_SKIP(cap);
    using Limits = td_infra::pairing::AcceptedSessionLimits;
    const struct {
        const char* name;
        Limits limits;
        std::size_t connections;
        std::size_t held;  // the most the sponsor may hold at once
    } cases[] = {
        {"one source", {.step_deadline = 1s}, 1000, 4},
        // As if from many hosts: the total cap and the deadline carry the load.
        {"many sources", {.per_source = 1000, .places_per_second = 1e6, .burst = 1e6, .step_deadline = 1s}, 3000, 64},
    };
    for (const auto& c : cases) {
        Device guarded(rt, rendezvous, c.limits);
        auto events = rt.block_on(guarded.transport().subscribe()).value();
        cap->take();
        const auto files_before = open_files();
        const auto mib_before = td_test::status_mib(::getpid(), "VmRSS");
        td_test::reset_peak(::getpid());

        td_test::ChildOptions child;
        child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=PairingFloodChild.*",
                      "--gtest_also_run_disabled_tests"};
        child.env = {{"TD_FLOOD_SPONSOR_ID", guarded.node.endpoint->id().to_hex()},
                     {"TD_FLOOD_PORT", std::to_string(guarded.node.endpoint->bound_port().port)},
                     {"TD_FLOOD_COUNT", std::to_string(c.connections)}};
        const auto flood_started = std::chrono::steady_clock::now();
        td_test::Child flood(child);
        std::size_t most_files = 0;
        std::size_t most_held = 0;
        while (flood.running()) {
            most_files = std::max(most_files, open_files());
            most_held = std::max(most_held, guarded.transport().accepted_count());
            std::this_thread::sleep_for(5ms);
        }
        const auto ended = flood.wait(10s);
        ASSERT_EQ(ended.exit_code, 0) << c.name << ended.out << ended.err;
        const auto mib_peak = td_test::status_mib(::getpid(), "VmHWM");

        // Every connection ended: refused at once (2), cut at the first-frame deadline (3), or never
        // let through by the endpoint's own caps on handshakes and connections (among them its
        // share per source address, closed with 0). A client's TLS handshake ends before the
        // server's: one whose place at the handshake door was taken or ran out just then sees its
        // connection lost; so does one whose finished handshake named a stranger's key and whose
        // place a newcomer from its source then took (reset, when bytes it sent were still unread).
        std::map<std::string, std::size_t> ends;
        std::istringstream lines(ended.out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("ended ")) continue;
            const auto colon = line.rfind(": ");
            ends[line.substr(6, colon - 6)] = std::stoul(line.substr(colon + 2));
        }
        EXPECT_EQ(ends["code 0"] + ends["code 2"] + ends["code 3"] + ends["not connected"] +
                      ends["connection lost: peer went away"] + ends["connection lost: Connection reset by peer"],
                  c.connections)
            << c.name << ended.out;
        EXPECT_GE(ends["code 3"], c.held) << c.name << ended.out;
        EXPECT_LE(most_held, c.held) << c.name;
        // Held connections, handshakes in flight (64) and refused ones still flushing their close;
        // unbounded, it was one a connection.
        EXPECT_LE(most_files, files_before + 5 * 64) << c.name << " files before: " << files_before;
        // Unbounded, 3,000 of them took 360 MiB.
        if (td_test::kResidentSizeIsOurs) {
            EXPECT_LT(mib_peak - mib_before, 48.0) << c.name << " from " << mib_before;
        }
        EXPECT_TRUE(td_test::eventually([&] { return guarded.transport().accepted_count() == 0; }, 10s)) << c.name;
        EXPECT_TRUE(td_test::eventually([&] { return open_files() <= files_before + 2; }, 10s))
            << c.name << ": " << open_files() << " open, " << files_before << " before";
        // A warning for each run of refusals or missed deadlines (and the endpoint's for the
        // strangers over its share per source address), then one per interval at most while it
        // lasts (a sanitizer build takes minutes over it), not one per connection.
        const auto intervals = (std::chrono::steady_clock::now() - flood_started) / c.limits.warning_interval;
        std::size_t warnings = 0;
        for (const auto& e : cap->take()) warnings += e.level == tdlib::log::Level::Warn;
        EXPECT_LE(warnings, 5u + 3u * static_cast<std::size_t>(intervals)) << c.name;
    }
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

}  // namespace pairing_session_transport_test

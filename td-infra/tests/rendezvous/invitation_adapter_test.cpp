// The invitation adapter over the real rendezvous client, against the HTTPS stand-in.

#include "td_infra/rendezvous/invitation_adapter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "td_application/usecases/pairing/issue_invitation.hpp"
#include "tdlib/p2p/types.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/rendezvous_stand_in.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"

namespace rendezvous_invitation_adapter_test {

namespace {

using td_core::pairing::InvitationConsumeError;
using td_core::pairing::InvitationIssueError;
using td_infra::network::PeerDialAddress;
using td_infra::network::RelayUrl;
using td_infra::network::SocketAddress;
using td_infra::rendezvous::RendezvousClient;
using td_infra::rendezvous::RendezvousInvitationAdapter;
using td_test::StandInReply;
using IK = InvitationIssueError::Kind;
using CK = InvitationConsumeError::Kind;

struct FixedDeviceId final : td_core::ports::DeviceIdPort {
    td_core::DeviceId device_id() const override { return td_core::DeviceId("5d0c6c8e-1111-4a4a-9b9b-000000000001"); }
};

// Settings port that a test steers through its two fields. load builds a fresh Settings from them
// on each call, so a change made after the adapter was built still counts. save discards its
// argument and reports success, so the fields keep what the test put there.
struct StoredSettings final : td_core::SettingsPort {
    std::optional<std::string> device_name;
    bool fail = false;
    boost::asio::awaitable<std::expected<td_core::Settings, tdlib::error::Error>> load() override {
        // This text comes back after "settings load failed: " in IssueRefusesBeforeAnyRequest, so
        // the two strings have to change together.
        if (fail) co_return std::unexpected(tdlib::error::Error::msg("settings file unreadable"));
        td_core::Settings s;
        s.general.device_name = device_name;
        co_return s;
    }
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> save(const td_core::Settings&) override {
        co_return std::expected<void, tdlib::error::Error>{};
    }
};

// Address with one relay and one direct socket, so that a ticket made from it shows both kinds of
// entry. The parse results are dereferenced unchecked, so the literals must stay well formed.
PeerDialAddress reachable_address() {
    PeerDialAddress a;
    // The bytes count up (a0, a1, a2 and so on), so a hex id with bytes swapped or cut would not
    // compare equal.
    for (std::size_t i = 0; i < a.id.bytes.size(); ++i) a.id.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    a.addrs.insert(*RelayUrl::parse("https://relay.example.test/"));
    a.addrs.insert(*SocketAddress::parse("127.0.0.1:51234"));
    return a;
}

// Member order matters. The service is built from the path of dir, so dir comes first and is
// destroyed after the service. The adapter holds a callback that captures this fixture, so it must
// not be used once the fixture is gone.
struct AdapterFixture : ::testing::Test {
    td_test::TempDir dir;
    td_test::RendezvousStandIn service{dir.path()};
    std::shared_ptr<StoredSettings> settings = std::make_shared<StoredSettings>();
    PeerDialAddress address = reachable_address();
    std::shared_ptr<RendezvousInvitationAdapter> adapter;

    AdapterFixture() {
        settings->device_name = "Desk";
        td_infra::network::HttpsClientConfig config;
        config.ca_file = service.ca_file();
        auto client =
            std::make_shared<RendezvousClient>(service.base_url(), std::make_shared<td_infra::network::HttpsClient>(config));
        // The callback copies the member at the time of the call, not at construction. That is
        // what lets a test clear or reset address without building a new adapter.
        adapter = std::make_shared<RendezvousInvitationAdapter>([this] { return address; },
                                                                std::make_shared<FixedDeviceId>(), settings, client);
    }
};

// Looks at the request body itself as well as the parsed answer, since the field names and their
// order are what goes over the wire.
TEST_F(AdapterFixture, IssueSendsTheSponsorAndItsTicket) {
    // The outer spaces are deliberate: the name must arrive exactly as stored, although the next
    // test shows that a name of nothing but blanks is refused.
    settings->device_name = "  Desk of Ana ";
    service.script("/v1/pairings", StandInReply{201, R"({"code":"K7-Q2","expiresAtMs":1765728093250})"});
    auto issued = td_test::run(adapter->issue_invitation());
    ASSERT_TRUE(issued) << issued.error().to_string();
    EXPECT_EQ(issued->code, "K7-Q2");
    EXPECT_EQ(issued->expires_at.unix_millis(), 1765728093250);

    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    // ordered_json keeps the keys as they were sent. The default json type would sort them, and a
    // changed order would go unnoticed. Comparing the whole list also fails on an added key.
    const auto body = nlohmann::ordered_json::parse(seen[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sponsorDeviceId", "sponsorDeviceName", "sponsorEndpointId",
                                              "sponsorTicket"}));
    EXPECT_EQ(body["sponsorDeviceId"], "5d0c6c8e-1111-4a4a-9b9b-000000000001");
    EXPECT_EQ(body["sponsorDeviceName"], "  Desk of Ana ");
    ASSERT_TRUE(body["sponsorTicket"].is_string());
    // The ticket travels as a JSON string inside the JSON body, so it needs a second parse.
    const auto ticket = nlohmann::ordered_json::parse(body["sponsorTicket"].get<std::string>());
    // The endpoint id is sent twice, beside the ticket and inside it. Both must be the hex form of
    // the same address id.
    EXPECT_EQ(body["sponsorEndpointId"], ticket["id"]);
    EXPECT_EQ(body["sponsorEndpointId"], address.id.to_hex());
    EXPECT_EQ(ticket["addrs"].dump(), R"([{"Relay":"https://relay.example.test/"},{"Ip":"127.0.0.1:51234"}])");
}

// Walks the reasons to refuse an invitation on this device, before the service is asked. Each row
// breaks one thing in an otherwise working setup and names the full error expected.
TEST_F(AdapterFixture, IssueRefusesBeforeAnyRequest) {
    struct Case {
        std::string what;
        std::function<void(AdapterFixture&)> arrange;
        InvitationIssueError want;
    };
    const std::string name_text = "device_name missing from settings; user must set it before pairing";
    // Missing, empty and blank names share one message. The blank one includes U+3000, the
    // ideographic space, so trimming only ASCII blanks would let it through as a name.
    const std::vector<Case> cases = {
        {"no transport address", [](AdapterFixture& f) { f.address.addrs.clear(); }, {IK::NetworkNotStarted, {}}},
        {"no device name", [](AdapterFixture& f) { f.settings->device_name.reset(); }, {IK::Internal, name_text}},
        {"empty device name", [](AdapterFixture& f) { f.settings->device_name = ""; }, {IK::Internal, name_text}},
        {"blank device name", [](AdapterFixture& f) { f.settings->device_name = " \t\u3000 "; }, {IK::Internal, name_text}},
        {"settings unreadable", [](AdapterFixture& f) { f.settings->fail = true; },
         {IK::Internal, "settings load failed: settings file unreadable"}},
    };
    // A good reply is ready on purpose: if a check were missing, the call would succeed and
    // ASSERT_FALSE would catch it.
    service.script("/v1/pairings", StandInReply{201, R"({"code":"K7","expiresAtMs":1})"});
    for (const auto& c : cases) {
        // The rows share one fixture, so whatever an arrange step may have changed is put back
        // first. Otherwise the addresses cleared by the first row would stay cleared for the rest.
        address = reachable_address();
        settings->device_name = "Desk";
        settings->fail = false;
        c.arrange(*this);
        auto r = td_test::run(adapter->issue_invitation());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error().to_string();
    }
    // Checked once after the loop, so it covers all the rows together.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AdapterFixture, IssueErrorsMapToThePortsErrors) {
    struct Case {
        StandInReply reply;
        InvitationIssueError want;
    };
    // The status alone does not decide the result. A bare 503 gives Unavailable without detail,
    // while 503 with the slug "full" adds a sentence for the user. 404 and 409 have no expected
    // meaning when creating, so they become Internal, unlike in the consume test. The largest
    // 64-bit expiry parses as a number but is refused as a time.
    const std::vector<Case> cases = {
        {{503, ""}, {IK::Unavailable, {}}},
        {{429, R"({"error":{"code":"too_many_open_invitations"}})"},
         {IK::Unavailable,
          "this address holds as many open invitations as the rendezvous service allows; try again once one is used or "
          "has expired (within 10 minutes)"}},
        {{503, R"({"error":{"code":"full"}})"},
         {IK::Unavailable, "the rendezvous service holds as many open invitations as it can; try again in a few minutes"}},
        {{409, ""}, {IK::Internal, "rendezvous create: unexpected rendezvous entry conflict"}},
        {{404, ""}, {IK::Internal, "rendezvous create: unexpected rendezvous entry not found"}},
        {{400, R"({"error":{"code":"name_too_long"}})"}, {IK::Internal, "rendezvous rejected create (400, slug=name_too_long)"}},
        {{200, R"({"code":"K7","expiresAtMs":9223372036854775807})"},
         {IK::Internal, "rendezvous returned invalid expires_at_ms: 9223372036854775807"}},
        {{200, R"({"code":"K7"})"}, {IK::Internal, ""}},  // parse error: checked by prefix below
    };
    for (const auto& c : cases) {
        service.script("/v1/pairings", c.reply);
        auto r = td_test::run(adapter->issue_invitation());
        ASSERT_FALSE(r) << c.reply.status;
        // Internal with an empty detail marks the row whose message is compared by prefix. The
        // bare 503 row also has an empty detail, but its kind is Unavailable, so there the
        // emptiness itself is compared.
        if (c.want.detail.empty() && c.want.kind == IK::Internal) {
            EXPECT_TRUE(r.error().detail.starts_with("rendezvous response parse: create_pairing: ")) << r.error().detail;
        } else {
            EXPECT_EQ(r.error(), c.want) << c.reply.status << ": " << r.error().to_string();
        }
    }
}

// A service that is down and one this device does not trust: the sponsor's answer says which.
TEST_F(AdapterFixture, ServiceDownOrUntrustedAreToldApart) {
    std::string dead_url;
    {
        td_test::TempDir other;
        td_test::RendezvousStandIn gone(other.path());
        dead_url = gone.base_url();
    }
    // The service itself keeps running for this case; what fails is the check of its certificate
    // against a CA that did not sign it.
    td_test::write_unrelated_ca(dir.path() / "other.pem");
    struct Case {
        std::string what, url;
        std::filesystem::path ca;
        std::string words;
    } cases[] = {
        {"down", dead_url, service.ca_file(), "pairing invitation service unavailable: cannot reach the rendezvous service at "},
        {"untrusted", service.base_url(), dir.path() / "other.pem", "pairing invitation service unavailable: the rendezvous service at "},
    };
    // Issue and consume must give the same kind and the same opening words for the same cause, so
    // both are called on the one adapter.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        td_infra::network::HttpsClientConfig config;
        config.ca_file = k.ca;
        auto client = std::make_shared<RendezvousClient>(k.url, std::make_shared<td_infra::network::HttpsClient>(config));
        RendezvousInvitationAdapter other([this] { return address; }, std::make_shared<FixedDeviceId>(), settings, client);
        auto issued = td_test::run(other.issue_invitation());
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().kind, IK::Unavailable);
        EXPECT_TRUE(issued.error().to_string().starts_with(k.words)) << issued.error().to_string();
        auto consumed = td_test::run(other.consume_invitation("K7"));
        ASSERT_FALSE(consumed);
        EXPECT_EQ(consumed.error().kind, CK::Unavailable);
        EXPECT_TRUE(consumed.error().to_string().starts_with(k.words)) << consumed.error().to_string();
        // The expected opening of this case names just the service, so the reason is looked for
        // separately.
        if (k.what == "untrusted") {
            EXPECT_NE(issued.error().to_string().find(" is not trusted "), std::string::npos) << issued.error().to_string();
        }
    }
    // The untrusted connection must break off before a request, and with it a code or ticket,
    // reaches the service.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AdapterFixture, ConsumeErrorsMapToThePortsErrors) {
    struct Case {
        StandInReply reply;
        std::optional<InvitationConsumeError> want;
    };
    // 404, 409 and 410 all end as NotFound without detail, so the caller cannot tell them apart.
    // nullopt marks the row that must succeed.
    const std::vector<Case> cases = {
        {{204, ""}, std::nullopt},
        {{404, ""}, InvitationConsumeError{CK::NotFound, {}}},
        {{409, ""}, InvitationConsumeError{CK::NotFound, {}}},
        {{410, ""}, InvitationConsumeError{CK::NotFound, {}}},
        {{502, ""}, InvitationConsumeError{CK::Unavailable, {}}},
        {{429, R"({"error":{"code":"too_many_failed_lookups"}})"},
         InvitationConsumeError{CK::Unavailable,
                                "the rendezvous service refuses lookups from this address after too many unknown codes; "
                                "try again in a minute"}},
        {{400, R"({"error":{"code":"bad"}})"}, InvitationConsumeError{CK::Internal, "rendezvous rejected consume (400, slug=bad)"}},
    };
    for (const auto& c : cases) {
        service.script("/v1/pairings/consume", c.reply);
        auto r = td_test::run(adapter->consume_invitation("K7"));
        if (!c.want) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.reply.status;
            EXPECT_EQ(r.error(), *c.want) << c.reply.status;
        }
    }
    // The exact text shows that the code is the one thing sent. back() is the request of the last
    // row; the body is the same for each row.
    EXPECT_EQ(service.requests().back().body, R"({"code":"K7"})");
    // to_string puts the detail after a colon, and with an empty detail leaves the colon out as
    // well.
    EXPECT_EQ((InvitationConsumeError{CK::Internal, "x"}).to_string(), "internal consume error: x");
    EXPECT_EQ((InvitationConsumeError{CK::Unavailable, "why"}).to_string(), "pairing invitation service unavailable: why");
    EXPECT_EQ((InvitationIssueError{IK::Unavailable, {}}).to_string(), "pairing invitation service unavailable");
}

// The code is the secret a joiner proves nothing beyond; it must stay out of every log line and
// span field (and so out of the JSON log and exported spans, which are fed from them).
TEST_F(AdapterFixture, InvitationCodeNeverReachesLogsOrSpans) {
    TD_LOG_CAPTURE_OR_SKIP(capture);
    // Takes and drops what was recorded so far, so the searches below see the records of this
    // test.
    capture->take();
    capture->take_spans();
    service.serve_as_service();
    auto holder = std::make_shared<td_application::pairing_invitation::PairingInvitationHolder>();
    auto clock = std::make_shared<tdlib::async::ManualClock>(1'765'728'000'000);
    // Issuing goes through the use case with a holder, not straight to the adapter, because the
    // log line looked for below is about parking the invitation in that holder.
    td_application::usecases::pairing::issue_invitation::IssueInvitationUseCase issue(
        adapter, std::make_shared<FixedDeviceId>(), clock, holder);
    auto issued = td_test::run(issue.execute());
    ASSERT_TRUE(issued) << issued.error().to_string();
    const std::string code = issued->code;
    // Makes the consume call fail, so that what is logged on the error path is searched too.
    service.script("/v1/pairings/consume", StandInReply{503, ""});
    ASSERT_FALSE(td_test::run(adapter->consume_invitation(code)));

    const auto events = capture->take();
    const auto spans = capture->take_spans();
    // With no events the loop below would pass without having looked at anything.
    ASSERT_FALSE(events.empty());
    bool parked_logged = false;
    for (const auto& e : events) {
        EXPECT_EQ(e.message.find(code), std::string::npos) << e.message;
        for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find(code), std::string::npos) << name;
        if (e.message == "pairing invitation parked in holder") {
            parked_logged = true;
            // The log tag stands in for the code. The search just above has already shown that
            // this value does not contain the code itself.
            EXPECT_EQ(e.field("code"), td_core::pairing::invitation_code_log_tag(code));
        }
    }
    EXPECT_TRUE(parked_logged);
    bool consume_span = false;
    for (const auto& s : spans) {
        for (const auto& [name, value] : s.fields) EXPECT_EQ(value.find(code), std::string::npos) << s.name;
        if (s.name == "consume_invitation") {
            consume_span = true;
            EXPECT_EQ(s.field("code"), td_core::pairing::invitation_code_log_tag(code));
        }
    }
    // Like parked_logged, this proves that the span was recorded and its tag compared, rather than
    // the loop finding nothing to check.
    EXPECT_TRUE(consume_span);
}

}  // namespace

namespace {

// Four addresses are reported and three reach the ticket: a relay text that does not parse is left
// out and does not make the conversion fail.
TEST(EndpointDialAddress, EveryReportedAddressGoesIntoTheTicket) {
    tdlib::p2p::DialAddress reported;
    // Each byte 0x11 is written as "11", so the 32-byte id becomes the 64 ones expected below.
    reported.id.bytes.fill(0x11);
    reported.relay_urls = {"https://relay.example.test/", "not a url"};
    // All zero but for a final 1 is the IPv6 loopback, which must appear shortened and in brackets
    // as [::1] before its port.
    std::array<std::uint8_t, 16> v6{};
    v6[15] = 1;
    reported.direct = {tdlib::p2p::SocketAddr::v4({192, 168, 1, 10}, 40000), tdlib::p2p::SocketAddr::v6(v6, 40001)};
    const auto ticket = td_infra::network::to_json(td_infra::rendezvous::to_peer_dial_address(reported));
    ASSERT_TRUE(ticket);
    EXPECT_EQ(*ticket, R"({"id":")" + std::string(64, '1') +
                           R"(","addrs":[{"Relay":"https://relay.example.test/"},{"Ip":"192.168.1.10:40000"},)"
                           R"({"Ip":"[::1]:40001"}]})");
}

}  // namespace

}  // namespace rendezvous_invitation_adapter_test

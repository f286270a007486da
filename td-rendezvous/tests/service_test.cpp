// The service's book of invitations, in process: codes, lifetimes, single use, the caps and the
// limit on lookups of unknown codes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "td_rendezvous/service.hpp"
#include "tdlib/net/on_link.hpp"

namespace tests_service_test {

namespace {

using namespace std::chrono_literals;
using td_rendezvous::Limits;
using td_rendezvous::Reply;
using td_rendezvous::Service;

constexpr std::int64_t kStartMs = 1'800'000'000'000;

// A service whose clock the test moves.
struct Book {
    std::chrono::system_clock::time_point now{std::chrono::milliseconds(kStartMs)};
    Service service;

    // No network is directly attached here: the documentation prefixes count off-link.
    explicit Book(Limits limits = {})
        : service(limits, [this] { return now; }, &td_rendezvous::random_code,
                  std::make_shared<tdlib::net::OnLinkTable>([] { return std::optional<std::vector<tdlib::net::OnLinkTable::Route>>(std::in_place); })) {}

    Reply create(std::string ticket = "ticket", std::optional<std::uint32_t> ttl = std::nullopt,
                 const std::string& client = "127.0.0.1") {
        nlohmann::json body = {{"sponsorDeviceId", "dev-a"}, {"sponsorDeviceName", "A"}, {"sponsorEndpointId", "ab12"},
                               {"sponsorTicket", ticket}};
        if (ttl) body["ttlSecs"] = *ttl;
        return service.create(body.dump(), client);
    }
    Reply create_from(const std::string& client) { return create("ticket", std::nullopt, client); }
    std::string issue(std::string ticket = "ticket", const std::string& client = "127.0.0.1") {
        auto r = create(std::move(ticket), std::nullopt, client);
        EXPECT_EQ(r.status, 201u) << r.body;
        return nlohmann::json::parse(r.body, nullptr, false).value("code", "");
    }
    Reply resolve(const std::string& code, const std::string& client = "127.0.0.1") {
        return service.resolve(nlohmann::json{{"code", code}}.dump(), client);
    }
    Reply consume(const std::string& code, const std::string& client = "127.0.0.1") {
        return service.consume(nlohmann::json{{"code", code}}.dump(), client);
    }
};

Reply refusal(unsigned status, const std::string& slug) { return {status, R"({"error":{"code":")" + slug + R"("}})"}; }

bool well_formed(const std::string& code) {
    return code.size() == td_rendezvous::kCodeLength &&
           code.find_first_not_of(td_rendezvous::kCodeAlphabet) == std::string::npos;
}

TEST(RendezvousService, CodesAreFreshEightCharactersOfTheUnambiguousAlphabet) {
    EXPECT_EQ(td_rendezvous::kCodeAlphabet.find_first_of("01IO"), std::string_view::npos);
    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 2000; ++i) {
        const auto code = td_rendezvous::random_code();
        ASSERT_TRUE(well_formed(code)) << code;
        seen.insert(code);
        used.insert(code.begin(), code.end());
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(used.size(), td_rendezvous::kCodeAlphabet.size());  // every character turns up

    // Through the service too: each invitation its own code.
    Book book;
    std::set<std::string> issued;
    for (int i = 0; i < 50; ++i) issued.insert(book.issue("ticket", "127.0.3." + std::to_string(i)));
    EXPECT_EQ(issued.size(), 50u);
    for (const auto& c : issued) EXPECT_TRUE(well_formed(c)) << c;
}

TEST(RendezvousService, AnInvitationResolvesUntilConsumedOrExpiredThenAnswersGone) {
    Book book;
    auto created = book.create("{\"id\":\"ab12\",\"addrs\":[]}");
    ASSERT_EQ(created.status, 201u);
    const auto answer = nlohmann::json::parse(created.body);
    EXPECT_EQ(answer["expiresAtMs"], kStartMs + 600'000);  // ten minutes
    const std::string code = answer["code"];

    EXPECT_EQ(book.resolve(code), (Reply{200, R"({"sponsorTicket":"{\"id\":\"ab12\",\"addrs\":[]}"})"}));
    EXPECT_EQ(book.resolve(code), (Reply{200, R"({"sponsorTicket":"{\"id\":\"ab12\",\"addrs\":[]}"})"}));
    EXPECT_EQ(book.consume(code), (Reply{204, ""}));
    EXPECT_EQ(book.resolve(code), refusal(410, "gone"));
    EXPECT_EQ(book.consume(code), refusal(410, "gone"));

    // Expiry: usable until the last millisecond, gone from then on.
    const auto late = book.issue();
    book.now += 600s - 1ms;
    EXPECT_EQ(book.resolve(late).status, 200u);
    book.now += 1ms;
    EXPECT_EQ(book.resolve(late), refusal(410, "gone"));
    EXPECT_EQ(book.consume(late), refusal(410, "gone"));
    // Forgotten once its time to answer "gone" is over too; then it is unknown.
    book.now += 600s;
    EXPECT_EQ(book.resolve(late), refusal(404, "not_found"));
    EXPECT_EQ(book.consume(code), refusal(404, "not_found"));
    EXPECT_EQ(book.service.held(), 0u);
}

TEST(RendezvousService, ARequestedLifetimeIsCappedByTheServicesOwn) {
    Limits limits;
    limits.lifetime = 120s;
    Book book(limits);
    struct Case {
        std::optional<std::uint32_t> ttl;
        std::int64_t expires_in_ms;
    } cases[] = {{std::nullopt, 120'000}, {30, 30'000}, {120, 120'000}, {86400, 120'000}};
    for (const auto& c : cases) {
        auto r = book.create("t", c.ttl);
        ASSERT_EQ(r.status, 201u) << r.body;
        EXPECT_EQ(nlohmann::json::parse(r.body)["expiresAtMs"], kStartMs + c.expires_in_ms);
    }
    EXPECT_EQ(book.create("t", 0), refusal(400, "bad_request"));
}

TEST(RendezvousService, MalformedAndOversizedRequestsAreRefused) {
    Limits limits;
    limits.max_body = 600;
    limits.max_ticket = 100;
    limits.max_field = 10;
    Book book(limits);
    const std::string ok_create = R"({"sponsorDeviceId":"d","sponsorDeviceName":"n","sponsorEndpointId":"e","sponsorTicket":"t"})";
    ASSERT_EQ(book.service.create(ok_create, "127.0.0.1").status, 201u);
    struct Case {
        std::string path, body;
        Reply reply;
    } cases[] = {
        {"/v1/pairings", "", refusal(400, "bad_request")},
        {"/v1/pairings", "{}", refusal(400, "bad_request")},
        {"/v1/pairings", ok_create + " x", refusal(400, "bad_request")},
        {"/v1/pairings", R"({"sponsorDeviceId":"d","sponsorDeviceName":"n","sponsorEndpointId":"e","sponsorTicket":""})",
         refusal(400, "bad_request")},
        {"/v1/pairings", R"({"sponsorDeviceId":"d","sponsorDeviceName":"a name too long","sponsorEndpointId":"e","sponsorTicket":"t"})",
         refusal(400, "bad_request")},
        {"/v1/pairings", R"({"sponsorDeviceId":"d","sponsorDeviceName":"n","sponsorEndpointId":"e","sponsorTicket":")" +
                             std::string(101, 't') + "\"}",
         refusal(400, "bad_request")},
        {"/v1/pairings", std::string(601, ' '), refusal(413, "body_too_large")},
        {"/v1/pairings/resolve", R"({"code":7})", refusal(400, "bad_request")},
        {"/v1/pairings/resolve", R"({"code":"A","code":"B"})", refusal(400, "bad_request")},
        {"/v1/pairings/consume", "[]", refusal(400, "bad_request")},
        {"/v1/pairings/consume", std::string(601, ' '), refusal(413, "body_too_large")},
        {"/v1/elsewhere", "{}", refusal(404, "no_such_route")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
        EXPECT_EQ(book.service.answer(c.path, c.body, "127.0.0.1"), c.reply);
    }
    // Malformed lookups are not guesses: they cost nothing.
    EXPECT_EQ(book.resolve("NOPE").status, 404u);
}

TEST(RendezvousService, UnknownCodeLookupsBeyondTheLimitAreRefusedForThatAddressOnly) {
    Book book;
    const auto code = book.issue();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(book.resolve("GUESS" + std::to_string(i), "127.0.0.1"), refusal(404, "not_found"));
    }
    // The eleventh lookup of that address is refused, a known code and a consume included.
    EXPECT_EQ(book.resolve("GUESSX", "127.0.0.1"), refusal(429, "too_many_failed_lookups"));
    EXPECT_EQ(book.resolve(code, "127.0.0.1"), refusal(429, "too_many_failed_lookups"));
    EXPECT_EQ(book.consume(code, "127.0.0.1"), refusal(429, "too_many_failed_lookups"));
    // Another address is not held up.
    EXPECT_EQ(book.resolve(code, "127.0.0.2").status, 200u);
    EXPECT_EQ(book.resolve("GUESSY", "127.0.0.2"), refusal(404, "not_found"));
    // A minute on the first address may look up again.
    book.now += 60s;
    EXPECT_EQ(book.resolve(code, "127.0.0.1").status, 200u);
}

TEST(RendezvousService, OnceUnknownLookupsReachTheTotalOnlySourcesThatFailedAreRefused) {
    // Default limits: 60 sources of 10 failures each reach the total of 600 a minute.
    Book book;
    const auto code = book.issue("ticket", "127.0.9.1");
    for (int a = 0; a < 60; ++a)
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(book.resolve("GUESS" + std::to_string(i), "127.0.1." + std::to_string(a)), refusal(404, "not_found"));
    EXPECT_EQ(book.resolve(code, "127.0.1.0"), refusal(429, "too_many_failed_lookups"));
    // A source that has not failed is served; one that fails now is refused from then on, a real
    // code included, though it is under its own limit.
    EXPECT_EQ(book.resolve(code, "127.0.2.1").status, 200u);
    EXPECT_EQ(book.resolve("GUESS", "127.0.2.2"), refusal(404, "not_found"));
    EXPECT_EQ(book.resolve(code, "127.0.2.2"), refusal(503, "busy"));
    EXPECT_EQ(book.consume(code, "127.0.2.2"), refusal(503, "busy"));
    EXPECT_EQ(book.consume(code, "127.0.2.3"), (Reply{204, ""}));
    // The minute over, everyone may look up again.
    const auto next = book.issue("ticket", "127.0.9.1");
    book.now += 60s;
    EXPECT_EQ(book.resolve(next, "127.0.1.0").status, 200u);
    EXPECT_EQ(book.resolve(next, "127.0.2.2").status, 200u);
}

TEST(RendezvousService, WhenTooManySourcesFailedToTrackThoseUntrackedAreRefusedWithThemUntilTheWindowEnds) {
    Limits limits;
    limits.max_tracked_addresses = 4;
    limits.failed_lookups_total = 20;
    Book book(limits);
    const auto code = book.issue("ticket", "127.0.9.1");
    // A fifth source fails unseen while the table is full, before the total is reached: served.
    for (int a = 0; a < 4; ++a)
        for (int i = 0; i < 4; ++i) book.resolve("GUESS", "127.0.1." + std::to_string(a));
    EXPECT_EQ(book.resolve("GUESS", "127.0.1.9"), refusal(404, "not_found"));
    EXPECT_EQ(book.resolve(code, "127.0.1.9").status, 200u);
    for (int i = 0; i < 3; ++i) book.resolve("GUESS", "127.0.1.9");
    // The total reached with the table still full: a source it could not track is refused...
    EXPECT_EQ(book.resolve(code, "127.0.2.1"), refusal(503, "busy"));
    // ...until the failing sources' minute is over.
    book.now += 60s;
    EXPECT_EQ(book.resolve(code, "127.0.2.1").status, 200u);
}

TEST(RendezvousService, IPv6AddressesCountByTheirSlash64) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " " + c.b);
        // Failures of the one refuse the other when they are one source.
        Book book;
        const auto code = book.issue("ticket", "127.0.9.1");
        for (int i = 0; i < 10; ++i) book.resolve("GUESS", c.a);
        EXPECT_EQ(book.resolve(code, c.b).status, c.same ? 429u : 200u);
        // And so do its open invitations.
        for (int i = 0; i < 32; ++i) ASSERT_EQ(book.create_from(c.a).status, 201u);
        EXPECT_EQ(book.create_from(c.b).status, c.same ? 429u : 201u);
    }
}

// "2001:db8:<site>:<net>::1": /64s by `net`, /56s by net / 256, /48s by site.
std::string host(int site, int net) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", site, net);
    return text;
}

TEST(RendezvousService, TheSlash56AndSlash48AroundIPv6SourcesHoldTheirOwnShares) {
    // Default limits: 32 open invitations a /64, 64 a /56, 256 a /48.
    struct Case {
        const char* name;
        std::vector<int> nets;  // each /64 of site 1 fills its own share
        int next_net;           // then a newcomer of site 1 here is refused
        int elsewhere;          // and one here is served
    } cases[] = {
        {"two /64s fill their /56", {0x100, 0x101}, 0x1ff, 0x200},
        {"eight /64s in four /56s fill their /48", {0x100, 0x101, 0x200, 0x201, 0x300, 0x301, 0x400, 0x401}, 0x900, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Book book;
        for (int net : k.nets)
            for (int i = 0; i < 32; ++i) ASSERT_EQ(book.create_from(host(1, net)).status, 201u) << net << " " << i;
        EXPECT_EQ(book.create_from(host(1, k.next_net)), refusal(429, "too_many_open_invitations"));
        if (k.elsewhere >= 0) {
            EXPECT_EQ(book.create_from(host(1, k.elsewhere)).status, 201u);
        }
        EXPECT_EQ(book.create_from(host(2, k.next_net)).status, 201u);
    }

    // Failed lookups: a /48 whose sources failed 40 times is refused as a whole, and its further
    // sources take no room in the table of those that failed (at most 40 entries of each width).
    Limits limits;
    limits.max_tracked_addresses = 128;
    Book book(limits);
    const auto code = book.issue("ticket", "127.0.9.1");
    int refused = 0;
    for (int net = 0; net < 200; ++net)
        if (book.resolve("GUESS", host(1, net * 256)).status == 429) ++refused;
    EXPECT_EQ(refused, 160);
    EXPECT_EQ(book.resolve(code, host(1, 0xffff)), refusal(429, "too_many_failed_lookups"));
    // Room is left for the sources of other networks to fail and be told apart.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(book.resolve("GUESS", host(2, 0)), refusal(404, "not_found"));
    EXPECT_EQ(book.resolve(code, host(2, 0)), refusal(429, "too_many_failed_lookups"));
    EXPECT_EQ(book.resolve(code, host(3, 0)).status, 200u);
}

TEST(RendezvousService, ASourceHoldsAtMostItsShareOfOpenInvitationsAndEndedOnesFreeTheirPlaces) {
    // Default limits: 32 open invitations a source, 4096 in all.
    Book book;
    std::vector<std::string> codes;
    unsigned refused = 0;
    for (int i = 0; i < 4100; ++i) {
        auto r = book.create_from("127.0.0.1");
        if (r.status == 201) codes.push_back(nlohmann::json::parse(r.body)["code"]);
        else if (r == refusal(429, "too_many_open_invitations")) ++refused;
    }
    EXPECT_EQ(codes.size(), 32u);
    EXPECT_EQ(refused, 4100u - 32u);
    EXPECT_EQ(book.create_from("127.0.0.2").status, 201u);

    // A consumed invitation frees its place at once and still answers "gone".
    EXPECT_EQ(book.consume(codes[0]).status, 204u);
    EXPECT_EQ(book.create_from("127.0.0.1").status, 201u);
    EXPECT_EQ(book.create_from("127.0.0.1").status, 429u);
    EXPECT_EQ(book.resolve(codes[0]), refusal(410, "gone"));
    // Expired ones too, long before they are forgotten.
    book.now += 600s;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(book.create_from("127.0.0.1").status, 201u);
    EXPECT_EQ(book.resolve(codes[1]), refusal(410, "gone"));
    EXPECT_EQ(book.service.held(), 32u);
}

TEST(RendezvousService, HoldsAtMostItsCapOfOpenInvitationsAndEndedOnesDoNotCount) {
    Book book;  // default limits: 4096 in all
    std::string first;
    for (int s = 0; s < 128; ++s)
        for (int i = 0; i < 32; ++i) {
            auto code = book.issue("ticket", "10.0." + std::to_string(s) + "." + std::to_string(i));
            if (first.empty()) first = code;
        }
    EXPECT_EQ(book.service.held(), 4096u);
    EXPECT_EQ(book.create_from("127.0.0.9"), refusal(503, "full"));
    EXPECT_EQ(book.consume(first).status, 204u);
    EXPECT_EQ(book.create_from("127.0.0.9").status, 201u);
}

TEST(RendezvousService, AtTheCapTheSourceHoldingTheMostMakesRoomForASponsorThatHoldsFew) {
    // Default limits: 4096 in all, 32 a source, 256 a /48. Each case fills the service from
    // attackers' sources at their full share, then attackers from fresh sources keep creating.
    auto v4 = [](int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    auto fresh_v4 = [](int i) { return "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    struct Case {
        const char* name;
        std::function<std::string(int)> attacker;  // the i-th source; its /48 ends at its share
        int sources, per_source;
        std::function<std::string(int)> fresh;  // the i-th attacker's source that holds nothing yet
        // A site that created one invitation before the attack, and attackers of its network
        // beside it (source, invitations).
        std::string site = {};
        std::vector<std::pair<std::string, int>> beside = {};
    } cases[] = {
        {"IPv4 addresses", v4, 128, 32, fresh_v4},
        // One each from 256 /64s of a /48, 64 of them in each of four /56s: 256 a /48.
        {"IPv6 /48s", [](int i) { return host(0x100 + i / 256, i % 256 / 64 * 256 + i % 64); }, 4096, 1,
         [](int i) { return host(0x1000 + i, 0); }},
        // The site's /48 holds the most (64), nearly all of it in two other /64s.
        {"one /64 of a /48 holding most beside a site's", v4, 126, 32, fresh_v4, host(0x100, 0),
         {{host(0x100, 0x100), 32}, {host(0x100, 0x200), 31}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Book book;
        const auto site_code = k.site.empty() ? std::string() : book.issue("site-ticket", k.site);
        std::vector<std::string> attackers_codes;
        for (int s = 0; s < k.sources; ++s)
            for (int i = 0; i < k.per_source; ++i) attackers_codes.push_back(book.issue("ticket", k.attacker(s)));
        for (const auto& [source, n] : k.beside)
            for (int i = 0; i < n; ++i) attackers_codes.push_back(book.issue("ticket", source));
        ASSERT_EQ(book.service.held(), 4096u);
        EXPECT_EQ(book.create_from(k.attacker(0)), refusal(429, "too_many_open_invitations"));

        const auto code = book.issue("sponsor-ticket", "192.0.2.7");
        ASSERT_FALSE(code.empty());
        EXPECT_EQ(book.resolve(code, "198.51.100.9").status, 200u);
        EXPECT_EQ(book.service.held(), 4096u);

        // Attackers from fresh sources take places from one another, never the sponsor's.
        int created = 0;
        for (int s = 0; s < 400; ++s)
            for (int i = 0; i < 32 && book.create_from(k.fresh(s)).status == 201; ++i) ++created;
        EXPECT_GT(created, 4096) << "the fresh sources turned over every place";
        EXPECT_EQ(book.service.held(), 4096u);
        const auto resolved = book.resolve(code, "198.51.100.9");
        EXPECT_EQ(resolved.status, 200u);
        EXPECT_NE(resolved.body.find("sponsor-ticket"), std::string::npos);
        if (!site_code.empty())
            EXPECT_NE(book.resolve(site_code, "198.51.100.9").body.find("site-ticket"), std::string::npos)
                << "the site's invitation was given up for its network's";
        // A place given up ends its invitation as expiry would: its code answers "gone".
        std::map<unsigned, int> answers;
        for (const auto& c : attackers_codes) ++answers[book.resolve(c, "198.51.100.9").status];
        EXPECT_GT(answers[410], 0);
        EXPECT_EQ(answers[200] + answers[410], static_cast<int>(attackers_codes.size()));
    }
}

TEST(RendezvousService, EndedCodesAreKeptUpToTheirCapTheFirstDueGoingFirst) {
    Limits limits;
    limits.max_ended = 100;
    Book book(limits);
    std::vector<std::string> codes;
    for (int i = 0; i < 150; ++i) {
        codes.push_back(book.issue());
        ASSERT_EQ(book.consume(codes.back()).status, 204u);
        book.now += 1ms;
    }
    EXPECT_EQ(book.service.ended(), 100u);
    EXPECT_EQ(book.service.held(), 0u);
    EXPECT_EQ(book.resolve(codes[49]), refusal(404, "not_found"));
    EXPECT_EQ(book.resolve(codes[50]), refusal(410, "gone"));
    EXPECT_EQ(book.resolve(codes[149]), refusal(410, "gone"));
}

TEST(RendezvousService, ACodeSourceThatClashesIsRedrawnAndOneThatOnlyClashesFails) {
    int drawn = 0;
    Service clashing({}, &std::chrono::system_clock::now, [&drawn] { return drawn++ < 3 ? std::string("SAMECODE") : "OTHER" + std::to_string(drawn); });
    const std::string body = R"({"sponsorDeviceId":"d","sponsorDeviceName":"n","sponsorEndpointId":"e","sponsorTicket":"t"})";
    EXPECT_NE(clashing.create(body, "127.0.0.1").body.find("SAMECODE"), std::string::npos);
    EXPECT_NE(clashing.create(body, "127.0.0.1").body.find("OTHER"), std::string::npos);

    Service stuck({}, &std::chrono::system_clock::now, [] { return std::string("SAMECODE"); });
    EXPECT_EQ(stuck.create(body, "127.0.0.1").status, 201u);
    EXPECT_EQ(stuck.create(body, "127.0.0.1"), refusal(500, "internal"));
}

}  // namespace

}  // namespace tests_service_test

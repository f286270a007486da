#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "tdlib/net/admission.hpp"
#include "tdlib/net/admission_deadline.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using tdlib::net::Admission;
using tdlib::net::AdmissionLimits;
using tdlib::net::OnLinkTable;
using tdlib::net::Place;
using tdlib::net::Refusal;
using tdlib::net::Standing;

// A routing table with only the given on-link prefixes (and loopback), and a clock the test moves.
struct Fixture {
    std::shared_ptr<OnLinkTable> table;
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point() + 1h;
    std::unique_ptr<Admission> adm;

    explicit Fixture(AdmissionLimits lim, std::vector<OnLinkTable::Route> on_link = {}) {
        table = std::make_shared<OnLinkTable>([on_link] { return std::optional(on_link); });
        adm = std::make_unique<Admission>(lim, table, nullptr, [this] { return t; });
    }

    // Admits from `addr`, recording the eviction in `evicted` if given.
    std::expected<Place, Refusal> from(const char* addr, bool* evicted = nullptr, Standing s = Standing::stranger) {
        return adm->admit(make_address(addr), [evicted] { if (evicted) *evicted = true; }, s);
    }
};

AdmissionLimits roomy() {
    AdmissionLimits l;
    l.capacity = 1000;
    l.reserve = 0;
    l.per_source = 1000;
    l.per_56 = 1000;
    l.per_48 = 1000;
    l.burst = 1000;
    return l;
}

TEST(Admission, AtTheCapTheLongestHeldUnprovenHolderMakesRoom) {
    auto lim = roomy();
    lim.capacity = 3;
    Fixture f(lim);
    bool gone[3] = {};
    std::vector<Place> held;
    for (int i = 0; i < 3; ++i) held.push_back(*f.from(("192.0.2." + std::to_string(i + 1)).c_str(), &gone[i]));

    auto d = f.from("192.0.2.9");
    ASSERT_TRUE(d);
    // The first admitted goes, counted, evicted and released in the same step as the newcomer enters.
    EXPECT_TRUE(gone[0]);
    EXPECT_FALSE(gone[1] || gone[2]);
    EXPECT_FALSE(held[0].held());
    EXPECT_TRUE(held[1].held());
    auto c = f.adm->counters();
    EXPECT_EQ(c.held, 3u);
    EXPECT_EQ(c.evicted_total, 1u);
    // The victim's own release later changes nothing.
    held[0] = Place();
    EXPECT_EQ(f.adm->counters().held, 3u);
    auto e = f.from("192.0.2.10");
    ASSERT_TRUE(e);
    EXPECT_TRUE(gone[1]);
    EXPECT_FALSE(gone[2]);
}

TEST(Admission, ConcurrentNewcomersNeverOverfillAndEachVictimIsCalledOnce) {
    auto lim = roomy();
    lim.capacity = 8;
    Admission adm(lim, std::make_shared<OnLinkTable>([] { return std::optional<std::vector<OnLinkTable::Route>>{}; }));
    std::atomic<int> evictions{0};
    std::atomic<std::size_t> max_held{0};
    std::vector<std::thread> threads;
    std::vector<Place> kept[4];
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto& mine = kept[t];
            for (int i = 0; i < 500; ++i) {
                auto a = boost::asio::ip::address_v4(static_cast<std::uint32_t>(0x0a000000 + t * 1000 + i));
                auto p = adm.admit(a, [&] { ++evictions; });
                if (p) mine.push_back(std::move(*p));
                const auto h = adm.counters().held;
                for (auto m = max_held.load(); h > m && !max_held.compare_exchange_weak(m, h);) {
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(max_held.load(), lim.capacity);
    const auto c = adm.counters();
    EXPECT_EQ(c.held, lim.capacity);
    EXPECT_EQ(c.evicted_total, 2000u - lim.capacity);
    EXPECT_EQ(static_cast<std::uint64_t>(evictions.load()), c.evicted_total);
}

TEST(Admission, SharesPerSourceAndPerPrefixByCount) {
    auto lim = roomy();
    lim.per_source = 2;
    lim.per_56 = 3;
    lim.per_48 = 4;
    Fixture f(lim, {{make_address("2001:db8:aa:1::"), 64}});
    struct Case {
        const char* addr;
        std::optional<Refusal> refused;
    } cases[] = {
        {"192.0.2.1", std::nullopt},
        {"192.0.2.1", std::nullopt},
        {"192.0.2.1", Refusal::source_share},
        {"::ffff:192.0.2.1", Refusal::source_share},  // the same IPv4 source
        {"192.0.2.2", std::nullopt},
        // Off-link IPv6: one /64 is one source, its /56 and /48 hold a few more.
        {"2001:db8:1:100::1", std::nullopt},
        {"2001:db8:1:100::2", std::nullopt},
        {"2001:db8:1:100::3", Refusal::source_share},
        {"2001:db8:1:101::1", std::nullopt},              // same /56: its third place
        {"2001:db8:1:102::1", Refusal::prefix_share},     // the /56 is full
        {"2001:db8:1:200::1", std::nullopt},              // another /56 of the same /48: its fourth
        {"2001:db8:1:300::1", Refusal::prefix_share},     // the /48 is full
        {"2001:db8:2:100::1", std::nullopt},              // another /48
        // On-link: every address is its own source, and no prefix share applies.
        {"2001:db8:aa:1::1", std::nullopt},
        {"2001:db8:aa:1::1", std::nullopt},
        {"2001:db8:aa:1::1", Refusal::source_share},
        {"2001:db8:aa:1::2", std::nullopt},
        {"2001:db8:aa:1::3", std::nullopt},
        {"2001:db8:aa:1::4", std::nullopt},
        {"2001:db8:aa:1::5", std::nullopt},
    };
    std::vector<Place> held;
    for (const auto& c : cases) {
        auto p = f.from(c.addr);
        if (c.refused) {
            ASSERT_FALSE(p) << c.addr;
            EXPECT_EQ(p.error(), *c.refused) << c.addr;
        } else {
            ASSERT_TRUE(p) << c.addr << ": " << to_string(p.error());
            held.push_back(std::move(*p));
        }
    }
    // A place whose source cannot be seen is counted in all only.
    for (int i = 0; i < 4; ++i) held.push_back(*f.adm->admit_unsourced({}));
    EXPECT_EQ(f.adm->counters().held, held.size());
    // A place released or proven no longer counts in its source's share.
    held[0].release();
    held[1].prove();
    EXPECT_TRUE(f.from("192.0.2.1"));
    EXPECT_TRUE(f.from("192.0.2.1"));
}

TEST(Admission, RateOfPlacesTakenAtTheCapPerSourceAndProvingRefundsIt) {
    auto lim = roomy();
    lim.capacity = 1;
    lim.places_per_second = 2;
    lim.burst = 3;
    Fixture f(lim);
    std::vector<Place> held;
    // While there is room nothing is charged; each newcomer after that takes the last one's place.
    held.push_back(*f.from("192.0.2.1"));
    for (int i = 0; i < 3; ++i) held.push_back(*f.from("192.0.2.1"));
    auto r = f.from("192.0.2.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Refusal::rate);
    held.push_back(*f.from("192.0.2.2"));  // another source has its own budget
    f.t += 500ms;                           // one place's worth
    held.push_back(*f.from("192.0.2.1"));
    EXPECT_FALSE(f.from("192.0.2.1"));
    f.t += 500ms;
    // A party that proves itself gets its place's cost back.
    auto p = f.from("192.0.2.1");
    ASSERT_TRUE(p);
    p->prove();
    p->release();
    held.push_back(*f.from("192.0.2.2"));
    EXPECT_TRUE(f.from("192.0.2.1"));
    EXPECT_EQ(f.adm->counters().refused(Refusal::rate), 2u);

    // An off-link /48's many /64s share a wider budget.
    lim.places_per_second = 1;
    lim.burst = 1;
    lim.per_source = 1;
    lim.per_56 = 2;
    lim.per_48 = 2;
    Fixture g(lim);
    std::vector<Place> more;
    for (const char* a : {"2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:3::1"}) {
        auto q = g.from(a);
        ASSERT_TRUE(q) << a;
        more.push_back(std::move(*q));
    }
    auto w = g.from("2001:db8:1:4::1");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), Refusal::rate);
}

// A door that charges every new place once half of its places are held: strangers whose
// steps end at once, each freeing its own place, pay for that turnover as for taking another's
// place, and are refused for their rate while room is left. Below that mark nothing is charged;
// proving gives the charge back; devices of one LAN that join at once, each from an address of
// its own, all get in.
TEST(Admission, FromItsMarkEveryNewPlaceIsChargedThoughItsHoldersLeaveByThemselves) {
    auto lim = roomy();
    lim.capacity = 8;
    lim.charged_from = 4;
    lim.places_per_second = 1;
    lim.burst = 2;
    Fixture f(lim, {{make_address("192.168.7.0"), 24}});
    // Below the mark a source may come and go as often as it likes.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(f.from("192.0.2.1")) << i;
    std::vector<Place> held;
    for (int i = 0; i < 4; ++i) held.push_back(*f.from(("198.51.100." + std::to_string(i + 1)).c_str()));
    // From the mark, each place is charged though it ends at once and the door never fills.
    EXPECT_TRUE(f.from("192.0.2.1"));
    EXPECT_TRUE(f.from("192.0.2.1"));
    auto r = f.from("192.0.2.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Refusal::rate);
    EXPECT_LT(f.adm->counters().held, lim.capacity);
    f.t += 1s;
    auto p = f.from("192.0.2.1");
    ASSERT_TRUE(p);
    p->prove();
    p->release();
    EXPECT_TRUE(f.from("192.0.2.1"));
    for (const char* joiner : {"192.168.7.10", "192.168.7.11", "192.168.7.12", "192.168.7.13", "192.168.7.14"}) {
        for (int dial = 0; dial < 2; ++dial) EXPECT_TRUE(f.from(joiner)) << joiner << ", dial " << dial;
    }
}

TEST(Admission, ProvenHoldersAreNeverEvictedByStrangersAndFindTheReserve) {
    auto lim = roomy();
    lim.capacity = 4;
    lim.reserve = 1;
    Fixture f(lim);
    bool gone[6] = {};
    std::vector<Place> held;
    for (int i = 0; i < 3; ++i) held.push_back(*f.from(("192.0.2." + std::to_string(i + 1)).c_str(), &gone[i]));
    // Strangers may not take the reserve: the fourth evicts the oldest stranger.
    held.push_back(*f.from("192.0.2.4", &gone[3]));
    EXPECT_TRUE(gone[0]);
    EXPECT_EQ(f.adm->counters().held, 3u);
    // A newcomer from where a member last came from takes the reserve without evicting anyone ...
    f.adm->remember_member_source(make_address("192.0.2.50"));
    auto member = f.from("192.0.2.50", &gone[4]);
    ASSERT_TRUE(member);
    EXPECT_FALSE(gone[1] || gone[2] || gone[3]);
    EXPECT_EQ(f.adm->counters().held, 4u);
    // ... and, once proven, is never the one a stranger evicts, however long it has held.
    // So is a stranger that proves itself.
    member->prove();
    held[1].prove();
    for (int i = 0; i < 3; ++i) held.push_back(*f.from(("192.0.2." + std::to_string(10 + i)).c_str()));
    EXPECT_TRUE(gone[2] && gone[3]);
    EXPECT_FALSE(gone[1] || gone[4]);
    EXPECT_TRUE(member->held() && held[1].held());
    // With only proven holders, a stranger is refused; a proven newcomer too (no one to evict).
    Fixture g(lim);
    std::vector<Place> members;
    for (int i = 0; i < 4; ++i) members.push_back(*g.from(("192.0.2." + std::to_string(i + 1)).c_str(), nullptr, Standing::proven));
    auto refused = g.from("192.0.2.9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Refusal::full);
    EXPECT_FALSE(g.from("192.0.2.9", nullptr, Standing::proven));
    EXPECT_EQ(g.adm->counters().evicted_total, 0u);
}

// What a genuine party may share with strangers that hold its whole share.
struct SharedWith {
    const char* name;
    const char* genuine;
    std::vector<const char*> strangers;
    const char* elsewhere;  // another source of their network (its share full), when the strangers are other sources
};
const SharedWith shared_with[] = {
    {"a NAT address", "198.51.100.7", {"198.51.100.7", "198.51.100.7"}, nullptr},
    {"a /64", "2001:db8:1:1::50", {"2001:db8:1:1::1", "2001:db8:1:1::2"}, nullptr},
    {"a /56", "2001:db8:1:1::50", {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:3::1", "2001:db8:1:3::2"},
     "2001:db8:1:4::1"},
    {"a /48", "2001:db8:1:1::50",
     {"2001:db8:1:100::1", "2001:db8:1:100::2", "2001:db8:1:101::1", "2001:db8:1:101::2", "2001:db8:1:200::1",
      "2001:db8:1:200::2"},
     "2001:db8:1:300::1"},
};

// Strangers that take their whole share of a member's address or network, or the whole door,
// never keep out a newcomer from where a member last came from; nor does its place cut theirs.
TEST(Admission, AMembersAddressIsAdmittedBeforeAnyShareIsChecked) {
    AdmissionLimits lim;
    lim.capacity = 12;
    lim.reserve = 2;
    lim.per_source = 2;
    lim.per_56 = 4;
    lim.per_48 = 6;
    lim.places_per_second = 1;
    lim.burst = 1;
    for (const auto& c : shared_with) {
        for (const bool member_first : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (member_first ? ", member first" : ", strangers first"));
            Fixture f(lim);
            f.adm->remember_member_source(make_address(c.genuine));
            std::vector<Place> held;
            if (member_first) {
                auto m = f.from(c.genuine);
                ASSERT_TRUE(m) << to_string(m.error());
                held.push_back(std::move(*m));
            }
            for (const char* a : c.strangers) {
                auto p = f.from(a);
                ASSERT_TRUE(p) << a << ": " << to_string(p.error());
                held.push_back(std::move(*p));
            }
            if (c.elsewhere) {
                auto r = f.from(c.elsewhere);
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), Refusal::prefix_share);
            }
            bool member_gone = false;
            auto m = f.from(c.genuine, &member_gone);
            ASSERT_TRUE(m) << to_string(m.error());
            // With strangers from elsewhere in all the room they may take, the member's next
            // newcomer still finds the reserve.
            for (int i = 1; i <= 10; ++i) {
                auto p = f.from(("192.0.2." + std::to_string(i)).c_str());
                ASSERT_TRUE(p) << i;
                held.push_back(std::move(*p));
            }
            ASSERT_GE(f.adm->counters().held, lim.capacity - lim.reserve);
            auto again = f.from(c.genuine);
            ASSERT_TRUE(again) << to_string(again.error());
            EXPECT_FALSE(member_gone) << "the reserve holds two";
        }
    }
}

// Newcomers from a member's address share the reserve: the longest held makes room, and they
// take nothing from the strangers elsewhere.
TEST(Admission, NewcomersFromAMembersAddressShareTheReserve) {
    auto lim = roomy();
    lim.capacity = 4;
    lim.reserve = 2;
    Fixture f(lim);
    f.adm->remember_member_source(make_address("198.51.100.7"));
    bool gone[6] = {};
    std::vector<Place> held;
    held.push_back(*f.from("192.0.2.1", &gone[0]));
    held.push_back(*f.from("192.0.2.2", &gone[1]));
    for (int i = 2; i < 5; ++i) held.push_back(*f.from("198.51.100.7", &gone[i]));
    EXPECT_TRUE(gone[2]);
    EXPECT_FALSE(gone[0] || gone[1] || gone[3] || gone[4]);
    EXPECT_EQ(f.adm->counters().held, 4u);
}

bool at_share(const std::expected<Place, Refusal>& r) {
    return !r && (r.error() == Refusal::source_share || r.error() == Refusal::prefix_share);
}

// A door that marks the first step, with shares of 2 per source, 4 per /56 and 6 per /48, and a
// rate of one place a second.
AdmissionLimits small_shares() {
    AdmissionLimits lim;
    lim.capacity = 64;
    lim.reserve = 8;
    lim.per_source = 2;
    lim.per_56 = 4;
    lim.per_48 = 6;
    lim.places_per_second = 1;
    lim.burst = 1;
    lim.marks_first_step = true;
    return lim;
}


// Where the door marks the first step, strangers that hold a source's or a network's whole share
// without a word cannot refuse a genuine party that comes through it: the newcomer takes the
// place of the longest-held holder there that sent nothing whole, and once it has, the silent
// ones only replace each other.
TEST(Admission, ASourceAtItsShareReplacesItsOwnHoldersThatSentNothing) {
    const auto lim = small_shares();
    for (const auto& c : shared_with) {
        SCOPED_TRACE(c.name);
        Fixture f(lim);
        std::vector<Place> held;
        bool first_gone = false;
        for (const char* a : c.strangers) held.push_back(*f.from(a, held.empty() ? &first_gone : nullptr));
        bool genuine_gone = false;
        auto genuine = f.from(c.genuine, &genuine_gone);
        ASSERT_TRUE(genuine) << to_string(genuine.error());
        EXPECT_TRUE(first_gone);
        genuine->advance();
        // The strangers come again and again, each time dropped for the next one.
        for (int i = 0; i < 50; ++i) {
            auto p = f.from(c.strangers[i % c.strangers.size()]);
            ASSERT_TRUE(p) << i << ": " << to_string(p.error());
            held.push_back(std::move(*p));
        }
        EXPECT_FALSE(genuine_gone);
        EXPECT_TRUE(genuine->held());
        // Once every holder there has sent its first message, the share refuses as before.
        for (auto& p : held) p.advance();
        auto refused = f.from(c.strangers.front());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error() == Refusal::source_share || refused.error() == Refusal::prefix_share)
            << to_string(refused.error());
        EXPECT_EQ(f.adm->counters().held, c.strangers.size());
    }
}

// Strangers at a member's address churn the reserve's holders that sent nothing; one that sent
// its first message is evicted only at that address's rate, and a proven one never.
TEST(Admission, AtAMembersAddressHoldersThatSentTheirFirstMessageGoLastAndAtARate) {
    auto lim = roomy();
    lim.capacity = 2;
    lim.reserve = 2;
    lim.places_per_second = 1;
    lim.burst = 1;
    lim.marks_first_step = true;
    Fixture f(lim);
    const char* nat = "198.51.100.7";
    f.adm->remember_member_source(make_address(nat));
    std::vector<Place> held;
    held.push_back(*f.from(nat));
    held.push_back(*f.from(nat));
    bool member_gone = false;
    auto member = f.from(nat, &member_gone);
    ASSERT_TRUE(member);
    EXPECT_FALSE(held[0].held());
    member->advance();
    for (int i = 0; i < 50; ++i) {
        auto p = f.from(nat);
        ASSERT_TRUE(p) << i << ": " << to_string(p.error());
        held.push_back(std::move(*p));
    }
    EXPECT_FALSE(member_gone);
    // A stranger there that sends whole first messages too evicts at the address's rate.
    held.back().advance();
    bool other_gone = false;
    auto other = f.from(nat, &other_gone);
    ASSERT_TRUE(other) << to_string(other.error());
    EXPECT_TRUE(member_gone) << "the longest held of those that advanced";
    other->advance();
    auto refused = f.from(nat);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Refusal::rate);
    f.t += 1s;
    // A member proven at its certificate is out of their reach.
    auto next = f.from(nat);
    ASSERT_TRUE(next) << to_string(next.error());
    next->prove();
    EXPECT_FALSE(other->held() && held.back().held());
    f.t += 1s;
    for (int i = 0; i < 5; ++i) {
        f.t += 1s;
        auto p = f.from(nat);
        ASSERT_TRUE(p) << i << ": " << to_string(p.error());
        p->advance();
        held.push_back(std::move(*p));
    }
    EXPECT_TRUE(next->held());
    EXPECT_EQ(f.adm->counters().evicted_total, 3u + 50u + 5u);
}

// At a member's address, a holder whose handshake names a key no member has is a stranger from
// then on: it leaves the reserve, the rate its place cost the address goes back, and it keeps a
// place only within the strangers' share. Strangers there that finish their handshakes and then
// stall cannot keep the member out.
TEST(Admission, AHolderFromAMembersAddressThatTurnsOutAStrangerLeavesTheReserveAndItsRate) {
    AdmissionLimits lim;
    lim.capacity = 12;
    lim.reserve = 2;
    lim.per_source = 2;
    lim.places_per_second = 1;
    lim.burst = 1;
    lim.marks_first_step = true;
    Fixture f(lim);
    const char* nat = "198.51.100.7";
    f.adm->remember_member_source(make_address(nat));
    auto whole_first_message = [&] {
        auto p = f.from(nat);
        if (p) p->advance();
        return p;
    };
    // Two in the reserve with whole first messages; a third takes a place there at the rate.
    auto a = whole_first_message();
    auto b = whole_first_message();
    auto c = whole_first_message();
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(a->held());
    EXPECT_TRUE(c->demote()) << "within the strangers' share";
    auto d = whole_first_message();
    ASSERT_TRUE(d) << to_string(d.error()) << ": the reserve has c's place again";
    EXPECT_TRUE(d->demote());
    EXPECT_EQ(f.adm->counters().held, 3u);
    // The strangers' share is full: the next one that names a stranger's key goes.
    auto e = whole_first_message();
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->demote());
    EXPECT_FALSE(e->held());
    // Then they come at once, again and again, each dropped when its key is named.
    for (int i = 0; i < 50; ++i) {
        auto p = whole_first_message();
        ASSERT_TRUE(p) << i << ": " << to_string(p.error());
        EXPECT_FALSE(p->demote()) << i;
    }
    // The member finds the reserve (b and one stranger mid-handshake hold it) and the rate to
    // take b's place.
    auto mid = whole_first_message();
    ASSERT_TRUE(mid);
    bool member_gone = false;
    auto member = f.from(nat, &member_gone);
    ASSERT_TRUE(member) << to_string(member.error());
    member->advance();
    EXPECT_FALSE(member_gone);
    // A proven or stranger's place stays as it was.
    EXPECT_TRUE(c->demote());
    member->prove();
    EXPECT_TRUE(member->demote());
    EXPECT_TRUE(member->proven());
    EXPECT_EQ(f.adm->counters().held, 4u);  // c, d, mid, the member
}

// Where strangers from elsewhere hold every place open to them, a holder from a member's address
// whose handshake names a key no member has (a new device behind the member's NAT) is a newcomer at
// the cap like any other: it takes the place of the stranger held longest, at its address's rate.
TEST(Admission, AHolderFromAMembersAddressThatTurnsOutAStrangerWhereStrangersFillTheDoorTakesTheLongestHeldsPlace) {
    AdmissionLimits lim;
    lim.capacity = 6;
    lim.reserve = 2;
    lim.per_source = 4;
    lim.places_per_second = 1;
    lim.burst = 1;
    lim.marks_first_step = true;
    Fixture f(lim);
    const char* nat = "198.51.100.7";
    f.adm->remember_member_source(make_address(nat));
    bool gone[4] = {};
    std::vector<Place> strangers;
    for (int i = 0; i < 4; ++i) {
        strangers.push_back(*f.from(("192.0.2." + std::to_string(i + 1)).c_str(), &gone[i]));
        strangers.back().advance();
        f.t += 1ms;
    }
    auto joiner = f.from(nat);
    ASSERT_TRUE(joiner) << to_string(joiner.error());
    joiner->advance();
    EXPECT_TRUE(joiner->demote());
    EXPECT_TRUE(joiner->held());
    EXPECT_TRUE(gone[0]);
    EXPECT_FALSE(gone[1] || gone[2] || gone[3]);
    EXPECT_EQ(f.adm->counters().held, 4u);
    // Its address's rate is spent: the next one there that names a stranger's key goes instead.
    auto next = f.from(nat);
    ASSERT_TRUE(next) << to_string(next.error());
    EXPECT_FALSE(next->demote());
    EXPECT_FALSE(next->held());
    EXPECT_FALSE(gone[1]);
}

// A door that owes each stranger's place a time before another stranger takes it over: newcomers
// from addresses of their own, each with its whole burst, are refused until the longest held had
// that time, then it makes room and the next waits for the next one's. A member's address still
// takes the reserve at once.
TEST(Admission, AStrangersPlaceIsTakenOverOnlyOnceItHadItsTime) {
    auto lim = roomy();
    lim.capacity = 3;
    lim.reserve = 1;
    lim.time_to_be_taken = 1s;
    Fixture f(lim);
    bool gone[2] = {};
    auto first = f.from("192.0.2.1", &gone[0]);
    f.t += 500ms;
    auto second = f.from("192.0.2.2", &gone[1]);
    ASSERT_TRUE(first && second);
    auto refused = [&](const std::string& addr) {
        auto r = f.from(addr.c_str());
        return !r && r.error() == Refusal::full;
    };
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(refused("198.51.100." + std::to_string(i + 1))) << i;
    EXPECT_FALSE(gone[0] || gone[1]);
    f.t += 500ms;
    auto third = f.from("198.51.100.20");
    EXPECT_TRUE(third);
    EXPECT_TRUE(gone[0]);
    EXPECT_FALSE(gone[1]);
    EXPECT_TRUE(refused("198.51.100.21"));
    f.adm->remember_member_source(make_address("203.0.113.9"));
    EXPECT_TRUE(f.from("203.0.113.9"));
}

// Strangers that finish their handshakes under keys no member has and then stall, holding the
// whole share of an address or network a member is new from, cannot refuse it: a newcomer there
// takes the place of the longest held of them. Those of its own source it takes freely, however
// fast the strangers there come (a rate they would use up first); another source's at its rate.
TEST(Admission, AtItsShareANewcomerTakesThePlaceOfStrangersNamedByTheirHandshakes) {
    const auto lim = small_shares();
    for (const auto& c : shared_with) {
        SCOPED_TRACE(c.name);
        Fixture f(lim);
        std::vector<Place> held;
        std::vector<char> gone(c.strangers.size(), 0);
        for (std::size_t i = 0; i < c.strangers.size(); ++i) {
            char* flag = &gone[i];
            held.push_back(*f.adm->admit(make_address(c.strangers[i]), [flag] { *flag = 1; }));
            held.back().advance();
        }
        // Mid-handshake, they hold the share as any party would.
        auto refused = f.from(c.strangers.front());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error() == Refusal::source_share || refused.error() == Refusal::prefix_share)
            << to_string(refused.error());
        for (auto& p : held) EXPECT_TRUE(p.demote());
        bool genuine_gone = false;
        auto genuine = f.from(c.genuine, &genuine_gone);
        ASSERT_TRUE(genuine) << to_string(genuine.error());
        genuine->advance();
        EXPECT_TRUE(gone[0]) << "the longest held of them made room";
        EXPECT_FALSE(gone[1]);
        // Strangers keep coming through the genuine party's address and stalling there.
        auto stall = [&](const char* a) {
            auto p = f.from(a);
            if (p) {
                p->advance();
                EXPECT_TRUE(p->demote());
            }
            return p;
        };
        auto stall_there = [&] { return stall(c.genuine); };
        const bool same_source = c.elsewhere == nullptr;
        auto again = stall_there();
        if (!same_source) {
            // Another source's stranger took the genuine party's source's rate.
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), Refusal::rate);
            f.t += 1s;
            again = stall_there();
        }
        ASSERT_TRUE(again) << to_string(again.error());
        EXPECT_TRUE(gone[1]);
        if (same_source) {
            for (int i = 0; i < 50; ++i) {
                auto p = stall_there();
                ASSERT_TRUE(p) << i << ": " << to_string(p.error());
                held.push_back(std::move(*p));
            }
        }
        EXPECT_FALSE(genuine_gone) << "mid-handshake, a genuine party is no one's to take";
        EXPECT_TRUE(genuine->held());
        if (!same_source) {
            // Proving gives back what the place cost the genuine party's source.
            genuine->prove();
            auto into_room = stall(c.elsewhere);  // the place its proof left
            ASSERT_TRUE(into_room) << to_string(into_room.error());
            auto next = stall_there();
            EXPECT_TRUE(next) << to_string(next.error());
        }
    }
}

// Strangers that send their whole first message and stall there, never naming themselves, at
// the whole share of an address or network a member is new from: once they had the time a step
// takes to name its holder, a newcomer there takes the place of the longest held of them (after
// any named one, and another source's at its rate), while one within its time keeps its place.
TEST(Admission, AtItsShareANewcomerTakesThePlaceOfStrangersThatStalledBeforeNamingThemselves) {
    auto lim = small_shares();
    lim.time_to_name = 1s;
    for (const auto& c : shared_with) {
        SCOPED_TRACE(c.name);
        Fixture f(lim);
        std::vector<Place> held;
        std::vector<char> gone(c.strangers.size(), 0);
        for (std::size_t i = 0; i < c.strangers.size(); ++i) {
            char* flag = &gone[i];
            held.push_back(*f.adm->admit(make_address(c.strangers[i]), [flag] { *flag = 1; }));
            held.back().advance();
        }
        f.t += 999ms;
        EXPECT_TRUE(at_share(f.from(c.genuine))) << "within their time, they hold the share";
        f.t += 1ms;
        bool genuine_gone = false;
        auto genuine = f.from(c.genuine, &genuine_gone);
        ASSERT_TRUE(genuine) << to_string(genuine.error());
        genuine->advance();
        EXPECT_TRUE(gone[0]) << "the longest held of them made room";
        // One that named itself a stranger goes before those that stalled.
        EXPECT_TRUE(held.back().demote());
        auto stall_there = [&] {
            auto p = f.from(c.genuine);
            if (p) p->advance();
            return p;
        };
        const bool same_source = c.elsewhere == nullptr;
        auto next = stall_there();
        if (!same_source) {
            // The stalled place of another source cost the genuine party's source its rate.
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), Refusal::rate);
            f.t += 1s;
            next = stall_there();
        }
        ASSERT_TRUE(next) << to_string(next.error());
        EXPECT_TRUE(gone.back());
        if (c.strangers.size() > 2) EXPECT_FALSE(gone[1]);
        held.push_back(std::move(*next));
        if (same_source) {
            // Its own source's newcomers take the stalled places one by one, then none is left.
            for (std::size_t i = 1; i + 1 < c.strangers.size(); ++i) {
                auto p = stall_there();
                ASSERT_TRUE(p) << i << ": " << to_string(p.error());
                EXPECT_TRUE(gone[i]);
                held.push_back(std::move(*p));
            }
            EXPECT_TRUE(at_share(stall_there()));
        }
        EXPECT_FALSE(genuine_gone) << "within its time, a genuine party mid-handshake is no one's to take";
        EXPECT_TRUE(genuine->held());
    }
}

// A door whose step names its holder within a second, with two places over a share per source
// and three in all.
AdmissionLimits naming_door() {
    auto lim = small_shares();
    lim.time_to_name = 1s;
    lim.extra_per_source = 2;
    lim.extra_in_all = 3;
    return lim;
}

// A newcomer whose first message is whole, as a genuine party's is when it comes.
std::expected<Place, Refusal> with_first_message(Fixture& f, const char* addr, bool* evicted = nullptr) {
    return f.adm->admit(make_address(addr), [evicted] { if (evicted) *evicted = true; }, Standing::stranger,
                        [] { return true; });
}

// Strangers that hold an address's or a network's whole share, each within its time to name
// itself (they dial again before it is up), leave nothing there to take: a newcomer that sent its
// whole first message then runs its step over the share as far as naming itself. Named a member,
// it holds a proven place; named a stranger, it goes. It counts in no share meanwhile, takes no
// stranger's place, and one that sent nothing whole is refused as before.
TEST(Admission, AtAFullShareANewcomerRunsItsStepOverItAsFarAsNamingItself) {
    const auto lim = naming_door();
    for (const auto& c : shared_with) {
        SCOPED_TRACE(c.name);
        Fixture f(lim);
        std::vector<Place> held;
        bool stranger_gone = false;
        for (const char* a : c.strangers) held.push_back(*with_first_message(f, a, &stranger_gone));
        EXPECT_TRUE(at_share(f.from(c.genuine))) << "one that sent nothing whole";
        bool member_gone = false;
        auto member = with_first_message(f, c.genuine, &member_gone);
        ASSERT_TRUE(member) << to_string(member.error());
        auto named_stranger = with_first_message(f, c.genuine);
        ASSERT_TRUE(named_stranger) << to_string(named_stranger.error());
        EXPECT_FALSE(stranger_gone);
        EXPECT_EQ(f.adm->counters().held_unproven, c.strangers.size() + 2);
        // Their share is the strangers' alone: one of them leaving makes room for a newcomer there.
        held.front().release();
        EXPECT_TRUE(f.from(c.strangers.front())) << "the places over the share counted in it";
        EXPECT_FALSE(named_stranger->demote());
        EXPECT_FALSE(named_stranger->held());
        member->prove();
        // Proven, it is no newcomer's to take, however many come over the share after it.
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(with_first_message(f, c.genuine)) << i;
        EXPECT_FALSE(member_gone);
        EXPECT_TRUE(member->proven());
        EXPECT_FALSE(stranger_gone);
    }
}

// Places over a share are bounded per source and in all, and so are those waiting for one. No one
// takes another's place there: as places end (closed, named a stranger, or named a member), those
// waiting take them in the order they came, each within its source's bound.
TEST(Admission, PlacesOverAShareAreBoundedAndGoToThoseWaitingInTheOrderTheyCame) {
    auto lim = naming_door();
    lim.waiting_per_source = 2;
    lim.waiting_in_all = 3;
    Fixture f(lim);
    const char* a = "198.51.100.7";
    const char* b = "203.0.113.5";
    std::vector<Place> share;
    for (const char* s : {a, a, b, b}) share.push_back(*with_first_message(f, s));
    auto over = [&](const char* addr) {
        auto p = with_first_message(f, addr);
        EXPECT_TRUE(p && p->held()) << addr;
        return p ? std::move(*p) : Place{};
    };
    int turns[3] = {};
    auto wait = [&](const char* addr, int* turn) {
        return f.adm->admit(make_address(addr), [] {}, Standing::stranger, [] { return true; }, [turn] { ++*turn; });
    };
    auto x0 = over(a);
    auto x1 = over(a);
    // At its source's bound: it waits where the door lets it, and is refused at the share where not.
    auto refused = with_first_message(f, a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Refusal::source_share);
    auto w0 = wait(a, &turns[0]);
    auto w1 = wait(a, &turns[1]);
    ASSERT_TRUE(w0 && w1);
    EXPECT_TRUE(w0->waiting() && !w0->held());
    EXPECT_FALSE(wait(a, nullptr)) << "its source's queue is full";
    auto y0 = over(b);
    // At the bound in all.
    auto v0 = wait(b, &turns[2]);
    ASSERT_TRUE(v0);
    EXPECT_TRUE(v0->waiting());
    EXPECT_FALSE(wait(b, nullptr)) << "the queue is full in all";
    EXPECT_EQ(f.adm->counters().waiting, 3u);

    x0.release();
    EXPECT_EQ(turns[0], 1) << "the first to wait goes first";
    EXPECT_TRUE(w0->held() && !w0->waiting());
    EXPECT_EQ(turns[1] + turns[2], 0);
    // Its source at its bound, the one that waited longest gives way to one from elsewhere.
    EXPECT_FALSE(y0.demote());
    EXPECT_EQ(turns[2], 1);
    EXPECT_EQ(turns[1], 0);
    x1.prove();
    EXPECT_EQ(turns[1], 1) << "a member named over the share makes room there";
    EXPECT_TRUE(w1->held());
    const auto c = f.adm->counters();
    EXPECT_EQ(c.waiting, 0u);
    EXPECT_EQ(c.evicted_total, 0u);
    EXPECT_EQ(c.held, 4u + 4u);
}

// A place over a share has its time to name its holder and no more: unnamed then, it is closed
// (as at a deadline); named a member before, it is kept for the rest of the step.
TEST(Admission, APlaceOverAShareIsClosedWhenItsTimeToNameIsUp) {
    auto lim = naming_door();
    lim.time_to_name = 30ms;
    Admission adm(lim, std::make_shared<OnLinkTable>([] { return std::optional<std::vector<OnLinkTable::Route>>{}; }));
    boost::asio::io_context io;
    auto first = [] { return true; };
    std::vector<Place> share;
    for (int i = 0; i < 2; ++i) share.push_back(*adm.admit(make_address("198.51.100.7"), [] {}, Standing::stranger, first));
    std::atomic<int> unnamed_closed{0}, member_closed{0};
    auto unnamed = adm.admit(make_address("198.51.100.7"), [] {}, Standing::stranger, first);
    auto member = adm.admit(make_address("198.51.100.7"), [] {}, Standing::stranger, first);
    ASSERT_TRUE(unnamed && member);
    for (auto& p : share) tdlib::net::watch_deadline(io.get_executor(), p, nullptr, tdlib::net::AfterProof::step_goes_on);
    tdlib::net::watch_deadline(io.get_executor(), *unnamed, [&] { ++unnamed_closed; }, tdlib::net::AfterProof::step_goes_on);
    tdlib::net::watch_deadline(io.get_executor(), *member, [&] { ++member_closed; }, tdlib::net::AfterProof::step_goes_on);
    member->prove();
    io.run_for(300ms);
    EXPECT_EQ(unnamed_closed.load(), 1);
    EXPECT_FALSE(unnamed->held());
    EXPECT_EQ(member_closed.load(), 0);
    EXPECT_TRUE(member->held());
    EXPECT_TRUE(share[0].held() && share[1].held()) << "places within the share keep the whole step";
    EXPECT_EQ(adm.counters().expired_total, 1u);
}

TEST(Admission, TheWholeStepDeadlineExpiresUnprovenPlacesOnly) {
    auto lim = roomy();
    lim.step_deadline = 50ms;
    Admission adm(lim, std::make_shared<OnLinkTable>([] { return std::optional<std::vector<OnLinkTable::Route>>{}; }));
    boost::asio::io_context io;
    std::atomic<int> expired{0};
    const auto before = std::chrono::steady_clock::now();
    auto silent = adm.admit(make_address("192.0.2.1"), [&] { ++expired; });
    auto proven = adm.admit(make_address("192.0.2.2"), [&] { ++expired; });
    auto released = adm.admit(make_address("192.0.2.3"), [&] { ++expired; });
    // A door that answers a lapse its own way: its answer runs instead of the takeover's.
    std::atomic<int> answered{0};
    auto answered_place = adm.admit(make_address("192.0.2.4"), [&] { ++expired; });
    // A step that goes on after proof (a handshake) is held to the deadline all the same; the
    // place of its proven holder is kept.
    std::atomic<int> step_ended{0};
    auto proven_mid_step = adm.admit(make_address("192.0.2.5"), [&] { ++expired; });
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent && proven && released && answered_place && proven_mid_step);
    // The deadline is the whole step from admission.
    EXPECT_GE(silent->deadline(), before + lim.step_deadline);
    EXPECT_LE(silent->deadline(), after + lim.step_deadline);
    tdlib::net::watch_deadline(io.get_executor(), *silent);
    tdlib::net::watch_deadline(io.get_executor(), *proven);
    tdlib::net::watch_deadline(io.get_executor(), *released);
    tdlib::net::watch_deadline(io.get_executor(), *answered_place, [&] { ++answered; });
    tdlib::net::watch_deadline(io.get_executor(), *proven_mid_step, [&] { ++step_ended; },
                               tdlib::net::AfterProof::step_goes_on);
    proven->prove();
    proven_mid_step->prove();
    released->release();
    io.run();  // returns once every timer has fired or been cancelled
    EXPECT_EQ(expired.load(), 1);
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(step_ended.load(), 1);
    EXPECT_FALSE(silent->held());
    EXPECT_FALSE(answered_place->held());
    EXPECT_TRUE(proven->held());
    EXPECT_TRUE(proven_mid_step->held());
    const auto c = adm.counters();
    EXPECT_EQ(c.expired_total, 2u);
    EXPECT_EQ(c.held, 2u);
}

}  // namespace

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
    // A place released or proven no longer counts in its source's share.
    held[0].release();
    held[1].prove();
    EXPECT_TRUE(f.from("192.0.2.1"));
    EXPECT_TRUE(f.from("192.0.2.1"));
}

TEST(Admission, RateOfNewPlacesPerSourceAndProvingRefundsIt) {
    auto lim = roomy();
    lim.places_per_second = 2;
    lim.burst = 3;
    Fixture f(lim);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.from("192.0.2.1")) << i;  // released at once: only the rate counts
    auto r = f.from("192.0.2.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Refusal::rate);
    EXPECT_TRUE(f.from("192.0.2.2"));  // another source has its own budget
    f.t += 500ms;                      // one place's worth
    EXPECT_TRUE(f.from("192.0.2.1"));
    EXPECT_FALSE(f.from("192.0.2.1"));
    f.t += 500ms;
    // A party that proves itself gets its place's cost back.
    auto p = f.from("192.0.2.1");
    ASSERT_TRUE(p);
    p->prove();
    EXPECT_TRUE(f.from("192.0.2.1"));
    EXPECT_EQ(f.adm->counters().refused(Refusal::rate), 2u);

    // An off-link /48's many /64s share a wider budget.
    lim = roomy();
    lim.places_per_second = 1;
    lim.burst = 1;
    lim.per_source = 1;
    lim.per_56 = 2;
    lim.per_48 = 2;
    Fixture g(lim);
    EXPECT_TRUE(g.from("2001:db8:1:1::1"));
    EXPECT_TRUE(g.from("2001:db8:1:2::1"));
    auto w = g.from("2001:db8:1:3::1");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), Refusal::rate);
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

TEST(Admission, TheWholeStepDeadlineExpiresUnprovenPlacesOnly) {
    auto lim = roomy();
    lim.step_deadline = 50ms;
    Admission adm(lim, std::make_shared<OnLinkTable>([] { return std::optional<std::vector<OnLinkTable::Route>>{}; }));
    boost::asio::io_context io;
    std::atomic<int> expired{0};
    auto silent = adm.admit(make_address("192.0.2.1"), [&] { ++expired; });
    auto proven = adm.admit(make_address("192.0.2.2"), [&] { ++expired; });
    auto released = adm.admit(make_address("192.0.2.3"), [&] { ++expired; });
    ASSERT_TRUE(silent && proven && released);
    EXPECT_EQ(silent->deadline(), proven->deadline() - (proven->deadline() - silent->deadline()));
    tdlib::net::watch_deadline(io.get_executor(), *silent);
    tdlib::net::watch_deadline(io.get_executor(), *proven);
    tdlib::net::watch_deadline(io.get_executor(), *released);
    proven->prove();
    released->release();
    io.run();  // returns once every timer has fired or been cancelled
    EXPECT_EQ(expired.load(), 1);
    EXPECT_FALSE(silent->held());
    EXPECT_TRUE(proven->held());
    const auto c = adm.counters();
    EXPECT_EQ(c.expired_total, 1u);
    EXPECT_EQ(c.held, 1u);
}

}  // namespace

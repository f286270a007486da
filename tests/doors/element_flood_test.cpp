// Every element of a request's grammar, sent far past its limit by 12 connections at once, to the
// real daemon's local API (as its own user with and without a session, and as another user with
// and without one) and to the real rendezvous program over TLS: each connection is refused as
// soon as its element passes the limit, well within the request's deadline; the server's peak
// resident size grows by less than 64 MiB; and a genuine client is answered within a second
// meanwhile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui_daemon.hpp"
#include "td_test/grammar_elements.hpp"
#include "td_test/http_client.hpp"
#include "td_test/proc_status.hpp"
#include "td_test/rendezvous_program.hpp"
#include "td_test/time_budget.hpp"
#include "tls_client.hpp"

namespace doors_element_flood_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 12;
// Five hundred times the 8 KiB limit of the header and of a chunk line, and the 16 KiB of a
// stranger's body. Most of it fits the system's buffers on loopback before the answer comes back:
// what the server kept shows in its memory, what it did with it in the answer and its time.
constexpr std::size_t kBytesEach = 4u << 20;
// The servers' deadline on a whole request.
constexpr auto kRequestDeadline = 10s;

enum class Who { same_user, same_user_with_session, another_user, another_user_with_session, stranger_over_tls };

struct Row {
    Who who;
    const char* name;
};

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Ended {
    unsigned status = 0;
    std::size_t sent = 0;
    long long ms = 0;
    bool closed = false;
};

struct Flood {
    std::vector<unsigned> proofs;
    std::vector<Ended> ends;
    std::string err;
};

// Runs the adversary program to its end and reads its report.
Flood run_flood(std::vector<std::string> argv) {
    td_test::ChildOptions o;
    o.argv = std::move(argv);
    auto r = td_test::run_child(o, 60s);
    Flood f;
    f.err = "exit " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) + ": " + r.err;
    std::istringstream lines(r.out);
    for (std::string kind; lines >> kind;) {
        if (kind == "proof") {
            unsigned s = 0;
            lines >> s;
            f.proofs.push_back(s);
        } else if (kind == "end") {
            Ended e;
            int closed = 0;
            lines >> e.status >> e.sent >> e.ms >> closed;
            e.closed = closed != 0;
            f.ends.push_back(e);
        }
    }
    return f;
}

class ElementFlood : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        daemon_ = new td_e2e::GuiDaemon();
        daemon_->start();
        rendezvous_ = new td_test::RendezvousProgram();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        delete rendezvous_;
        rendezvous_ = nullptr;
    }
    static inline td_e2e::GuiDaemon* daemon_ = nullptr;
    static inline td_test::RendezvousProgram* rendezvous_ = nullptr;
};

TEST_P(ElementFlood, EachElementIsRefusedAtItsLimitWhileAGenuineClientIsServed) {
    const Row row = GetParam();
    const bool other_user = row.who == Who::another_user || row.who == Who::another_user_with_session;
    if (other_user && ::geteuid() != 0) GTEST_SKIP() << "running as another user needs root to switch users";
    ASSERT_NE(daemon_, nullptr);
    ASSERT_FALSE(daemon_->session.empty());
    const bool tls = row.who == Who::stranger_over_tls;
    const bool with_session = row.who == Who::same_user_with_session || row.who == Who::another_user_with_session;
    const int pid = tls ? rendezvous_->process().pid() : daemon_->child.pid();
    const std::uint16_t port = tls ? rendezvous_->port() : daemon_->port;
    // The daemon reads a stranger's body only at /auth/connect; a form body there is read even from
    // a source whose failed connects are over their count.
    const auto elements = tls ? td_test::grammar_elements("/", "/v1/pairings")
                              : td_test::grammar_elements("/health", "/auth/connect", "Content-Type: application/x-www-form-urlencoded\r\n");
    const std::string proving = "GET /health HTTP/1.1\r\nHost: a\r\nAuthorization: Session " + daemon_->session + "\r\n\r\n";

    for (const auto& e : elements) {
        // A client the daemon admits sends bodies of any framing: only their data and progress count.
        if (row.who == Who::same_user_with_session && e.strangers_only) continue;
        SCOPED_TRACE(e.name);
        std::vector<std::string> argv;
        if (other_user) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), {TD_ELEMENT_FLOOD_EXE, std::to_string(port), std::to_string(kConnections), std::to_string(kBytesEach),
                                 hex(e.head), hex(e.filler), with_session ? hex(proving) : "-"});
        if (tls) argv.push_back(rendezvous_->ca_file().string());

        const double before_mib = td_test::status_mib(pid, "VmRSS");
        td_test::reset_peak(pid);
        std::atomic<bool> attacking{true};
        std::atomic<long long> slowest_ms{0};
        std::atomic<int> failures{0};
        std::thread genuine([&] {
            // Each step on a fresh connection, as a client that arrives meanwhile makes it.
            auto timed = [&](const std::function<unsigned()>& step, unsigned expected) {
                const auto t0 = Clock::now();
                unsigned status = 0;
                try {
                    status = step();
                } catch (const std::exception&) {
                }
                if (status != expected) ++failures;
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
                slowest_ms = std::max<long long>(slowest_ms, ms);
            };
            while (attacking) {
                if (tls) {
                    // A sponsor's create, then its consume, which ends the invitation again.
                    std::string code;
                    timed(
                        [&] {
                            td_rendezvous_test::TlsClient sponsor(*rendezvous_);
                            auto created = sponsor.post("/v1/pairings", td_rendezvous_test::kCreate);
                            if (created.result_int() == 201u) code = nlohmann::json::parse(created.body())["code"];
                            return created.result_int();
                        },
                        201);
                    if (!code.empty()) {
                        timed(
                            [&] {
                                td_rendezvous_test::TlsClient sponsor(*rendezvous_);
                                return sponsor.post("/v1/pairings/consume", nlohmann::json{{"code", code}}.dump()).result_int();
                            },
                            204);
                    }
                } else {
                    timed([&] { return td_test::http::Client(port).send("GET", "/health").result_int(); }, 200);
                }
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto flood = run_flood(argv);
        attacking = false;
        genuine.join();
        const double peak_mib = td_test::status_mib(pid, "VmHWM");

        ASSERT_EQ(flood.ends.size(), static_cast<std::size_t>(kConnections)) << flood.err;
        if (row.who == Who::same_user_with_session) {
            for (const auto s : flood.proofs) EXPECT_EQ(s, 200u) << "the proving request";
        }
        for (const auto& end : flood.ends) {
            // Another user is refused before its body is read; a body refused by the route's own
            // reading may be answered with any refusal of that route.
            const bool refused = e.in_body ? end.status >= 400 && end.status < 500 : e.refusals.contains(end.status);
            EXPECT_TRUE(refused) << "answered " << end.status << (end.closed ? ", closed" : "") << " after " << end.sent << " bytes";
            EXPECT_LT(std::chrono::milliseconds(end.ms), kRequestDeadline) << "refused after " << end.ms << " ms";
        }
        EXPECT_EQ(failures.load(), 0) << "genuine requests that failed";
        EXPECT_LT(slowest_ms.load(), std::chrono::duration_cast<std::chrono::milliseconds>(td_test::budget(1s)).count());
        if (td_test::kResidentSizeIsOurs) {
            EXPECT_LT(peak_mib - before_mib, 64.0) << "peak resident growth";
        }
        std::printf("%s, %s: slowest genuine answer %lld ms; resident %.1f MiB, peak %.1f MiB\n", row.name, e.name, slowest_ms.load(),
                    before_mib, peak_mib);
    }
}

const Row kRows[] = {
    {Who::same_user, "SameUser"},
    {Who::same_user_with_session, "SameUserWithSession"},
    {Who::another_user, "AnotherUser"},
    {Who::another_user_with_session, "AnotherUserWithSession"},
    {Who::stranger_over_tls, "RendezvousOverTls"},
};

INSTANTIATE_TEST_SUITE_P(Doors, ElementFlood, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace doors_element_flood_test

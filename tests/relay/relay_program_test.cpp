// The relay program as operators run it: endpoints register with it and dial each other through
// it, and SIGTERM ends it with every link still open, exit status 0.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p_fixture.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/p2p/endpoint.hpp"
#include "td_test/child_process.hpp"

namespace tests_relay_program_test {

namespace {

using namespace p2p_test;
using namespace tdlib::p2p;

struct RelayProgram {
    RelayProgram() {
        td_test::ChildOptions o;
        o.argv = {TD_RELAY_EXE, "--listen", "127.0.0.1:0"};
        o.crash_fails_test = true;
        child = std::make_unique<td_test::Child>(o);
        const std::string prefix = "listening on 127.0.0.1:";
        EXPECT_TRUE(child->wait_for_out(prefix, std::chrono::seconds(60))) << child->err_so_far();
        const auto out = child->out_so_far();
        if (const auto at = out.find(prefix); at != std::string::npos) url = "relay://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + prefix.size())));
    }

    std::unique_ptr<td_test::Child> child;
    std::string url;
};

}  // namespace

TEST(RelayProgram, EndpointsMeetThroughItAndSigtermEndsItWithEveryLinkOpen) {
    RelayProgram relay;
    ASSERT_FALSE(relay.url.empty());

    tdlib::async::Runtime rt{{.worker_threads = 2}};
    auto make = [&](std::uint8_t seed, std::vector<std::string> relays) {
        auto c = config(seed);
        c.relay_urls = std::move(relays);
        c.relay.retry_min = 20ms;
        return Endpoint::bind(rt.executor(), c).value();
    };
    auto dialler = make(1, {});
    auto device = make(2, {relay.url});
    for (int i = 0; i < 1000 && device->dial_address().relay_urls.empty(); ++i) rt.block_on(sleep_for(10ms));
    ASSERT_EQ(device->dial_address().relay_urls, std::vector<std::string>{relay.url}) << relay.child->err_so_far();

    // The dialler knows the device by its relay alone; a stream goes out and comes back.
    DialAddress via_relay;
    via_relay.id = device->id();
    via_relay.relay_urls = {relay.url};
    std::optional<Connection> out, in;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto dialled = co_await dialler->connect(via_relay, kAlpn);
        if (!dialled) {
            ADD_FAILURE() << dialled.error().to_string();
            co_return;
        }
        out = *dialled;
        in = co_await device->accept();
        if (!in) co_return;
        const std::vector<std::uint8_t> msg{1, 2, 3, 4};
        auto s = (co_await out->open_bi()).value();
        EXPECT_TRUE(co_await s.first.write_all(msg));
        (void)s.first.finish();
        auto r = (co_await in->accept_bi()).value();
        auto got = co_await r.second.read_to_end(64);
        EXPECT_EQ(got.value(), msg);
        EXPECT_TRUE(co_await r.first.write_all(got.value()));
        (void)r.first.finish();
        EXPECT_EQ((co_await s.second.read_to_end(64)).value(), msg);
    }());
    ASSERT_TRUE(out && in) << relay.child->err_so_far();
    EXPECT_EQ(in->remote_id(), dialler->id());

    // Stopped while the device is registered and the spliced connection is open.
    relay.child->signal(SIGTERM);
    const auto stopped = relay.child->wait(std::chrono::seconds(30));
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.signal, 0);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;

    dialler->close();
    device->close();
}

// A stop request is taken wherever it finds the program: as soon as it says it listens (before its
// loop waits for one), and again and again while it stops.
TEST(RelayProgram, StopRequestsAsSoonAsItListensOrWhileItStopsEndItWithExitZero) {
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "SIGTERM until it has ended" : "one SIGTERM");
        RelayProgram relay;
        ASSERT_FALSE(relay.url.empty());
        relay.child->signal(SIGTERM);
        // An ended child not yet reaped still holds its pid: nothing else gets these.
        while (again && relay.child->running()) {
            relay.child->signal(SIGTERM);
            std::this_thread::sleep_for(1ms);
        }
        const auto stopped = relay.child->wait(std::chrono::seconds(30));
        EXPECT_FALSE(stopped.timed_out);
        EXPECT_EQ(stopped.signal, 0);
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    }
}

}  // namespace tests_relay_program_test

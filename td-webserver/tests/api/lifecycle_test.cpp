// The shell's start-up handshake routes, in process over real HTTP.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api/lifecycle.hpp"
#include "td_application/facade/lifecycle/facade.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"

namespace api_lifecycle_test {

namespace {

using namespace td_webserver::api;
using td_core::LifecycleState;
using td_test::http::Client;
using td_test::http::Served;

// The lifecycle state of the process, with a store that can be made to fail.
class TableState final : public td_core::LifecycleStatePort {
public:
    // Empty by default, and an empty optional equals no state, so nothing is refused until a test
    // sets it.
    std::optional<LifecycleState> refuse;  // storing this state fails
    std::vector<LifecycleState> stored;

    // No co_await happens while the lock is held, so the coroutine can't be resumed on another
    // thread that never took the mutex.
    boost::asio::awaitable<std::expected<void, td_core::LifecycleStateError>> set_state(LifecycleState s) override {
        std::lock_guard lk(mu_);
        if (refuse == s) co_return std::unexpected(td_core::LifecycleStateError{"state store refused"});
        stored.push_back(s);
        state_ = s;
        co_return std::expected<void, td_core::LifecycleStateError>{};
    }
    boost::asio::awaitable<LifecycleState> get_state() override {
        std::lock_guard lk(mu_);
        co_return state_;
    }

private:
    std::mutex mu_;
    LifecycleState state_ = LifecycleState::Idle;
};

struct Lifecycle : ::testing::Test {
    std::shared_ptr<TableState> port = std::make_shared<TableState>();

    // The facade takes the port as it is at the time of the call, so a test that replaces port
    // must do so first. With true the state gets a closed gate and a signal of its own; with false
    // it keeps whatever create left in those two fields.
    DaemonApiState state(bool gate_and_signal = true) {
        auto facade = std::make_shared<td_application::facade::lifecycle::LifecycleFacade>(port);
        auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(nullptr);
        app->set_lifecycle(facade);
        auto s = DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
        if (gate_and_signal) {
            s.capture_gate = std::make_shared<td_core::CaptureGate>(false);
            s.ready_signal = std::make_shared<td_core::ReadySignal>();
        }
        return s;
    }

    // Whether the signal holds a notification, waiting at most a little for one.
    static bool notified(Served& served, td_core::ReadySignal& signal) {
        tdlib::async::CancellationToken give_up;
        // The thread sleeps its full 300 ms even when the notification is already there, and the
        // jthread joins on leaving, so every call takes at least that long. It holds its own copy
        // of the token, and cancelling that copy has to end the wait below.
        std::jthread timer([give_up] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            give_up.cancel();
        });
        // The request has been answered before this is called, so a waiting notification is found
        // at once; false means the timer cancelled the wait.
        return served.rt.block_on(signal.wait(give_up));
    }

    // All entries are taken and those outside the prefix are lost. "td_" keeps the facade's lines
    // along with the handler's, while "td_webserver" leaves out td_application.
    static std::vector<std::string> messages(td_test::LogCapture& log, const std::string& target_prefix) {
        std::vector<std::string> out;
        for (auto& e : log.take())
            if (e.target.starts_with(target_prefix)) out.push_back(e.message);
        return out;
    }
};

TEST_F(Lifecycle, ReadyRetryAndStatus) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    auto s = state();
    Served served(lifecycle::router(s).into_handler());
    Client c(served.port);
    log->take();

    auto status = c.send("GET", "/lifecycle/status");
    EXPECT_EQ(status.result_int(), 200u);
    EXPECT_EQ(status["Content-Type"], "application/json");
    EXPECT_EQ(status.body(), R"({"state":"Idle"})");

    // A first retry on a closed gate: the facade's line, then the gate, then the handler's.
    log->take_spans();
    auto retry = c.send("POST", "/lifecycle/retry", R"({"ignored":true})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(retry.result_int(), 204u);
    EXPECT_TRUE(retry.body().empty());
    EXPECT_EQ(messages(*log, "td_"), (std::vector<std::string>{"lifecycle facade: retry completed",
                                                              "Clipboard capture gate opened by lifecycle retry",
                                                              "Lifecycle retry completed successfully"}));
    EXPECT_TRUE(s.capture_gate->is_open());
    EXPECT_TRUE(notified(served, *s.ready_signal));
    EXPECT_EQ(port->stored, (std::vector<LifecycleState>{LifecycleState::Pending, LifecycleState::Ready}));
    std::vector<std::string> spans;
    for (const auto& sp : log->take_spans())
        if (sp.target.starts_with("td_")) spans.push_back(sp.name + " (" + sp.target + ") in " + sp.parent);
    // The text after "in" is the parent's name: the handler's span has none and the facade's lies
    // within it.
    EXPECT_EQ(spans, (std::vector<std::string>{"daemon.lifecycle.retry (td_webserver::api::lifecycle) in ",
                                               "retry_to_ready (td_application::facade::lifecycle) in daemon.lifecycle.retry"}));

    Client c2(served.port);
    EXPECT_EQ(c2.send("GET", "/lifecycle/status").body(), R"({"state":"Ready"})");
    EXPECT_EQ(c2.send("POST", "/lifecycle/retry").result_int(), 204u);
    // The gate has been open since the first retry, so no gate line comes between these two, yet
    // the signal is raised again.
    EXPECT_EQ(messages(*log, "td_"), (std::vector<std::string>{"lifecycle facade: already ready; skip retry",
                                                              "Lifecycle retry completed successfully"}));
    EXPECT_EQ(port->stored.size(), 2u) << "a retry in Ready stores nothing";
    EXPECT_TRUE(notified(served, *s.ready_signal));

    // Ready on an open gate: the duplicate line, the signal again, the state unchanged.
    auto ready = c2.send("POST", "/lifecycle/ready", "x", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(ready.result_int(), 204u);
    EXPECT_TRUE(ready.body().empty());
    EXPECT_FALSE(ready.has("Content-Type"));
    EXPECT_EQ(messages(*log, "td_webserver"),
              (std::vector<std::string>{"Clipboard capture gate already open (duplicate lifecycle/ready call)"}));
    EXPECT_TRUE(notified(served, *s.ready_signal));
}

TEST_F(Lifecycle, ConcurrentReadyOpensTheGateOnce) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    auto s = state();
    Served served(lifecycle::router(s).into_handler(), 4);
    log->take();
    std::vector<std::jthread> clients;
    std::atomic<int> answered_204{0};
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&] {
            // Each thread has a connection of its own, so the requests can really overlap in the
            // server.
            Client c(served.port);
            if (c.send("POST", "/lifecycle/ready").result_int() == 204) ++answered_204;
        });
    // Destroying the jthreads joins them, so the counter and the log are complete before they are
    // read.
    clients.clear();
    EXPECT_EQ(answered_204.load(), 16);
    const auto lines = messages(*log, "td_webserver::api::lifecycle");
    // Exactly one request may find the gate closed: 1 opening line and 15 duplicates account for
    // all 16 calls.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Clipboard capture gate opened by GUI lifecycle/ready signal"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Clipboard capture gate already open (duplicate lifecycle/ready call)"), 15);
    EXPECT_EQ(port->stored.size(), 0u) << "ready never changes the lifecycle state";
}

TEST_F(Lifecycle, WithoutGateAndSignalBothPostsAnswer204) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // state(false) attaches neither, and ready then has nothing to open or raise, which is why the
    // next check expects no line at all.
    auto s = state(false);
    Served served(lifecycle::router(s).into_handler());
    Client c(served.port);
    log->take();
    EXPECT_EQ(c.send("POST", "/lifecycle/ready").result_int(), 204u);
    EXPECT_TRUE(messages(*log, "td_").empty());
    EXPECT_EQ(c.send("POST", "/lifecycle/retry").result_int(), 204u);
}

TEST_F(Lifecycle, FailedStoreLeavesGateAndSignalAlone) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // The store can fail at either step. Refusing Pending leaves nothing stored; refusing Ready
    // leaves Pending stored. The gate must stay closed both times, because it may be opened only
    // after Ready is in.
    for (auto refused : {LifecycleState::Pending, LifecycleState::Ready}) {
        // Each round needs a new port, set before state() copies the pointer into its facade.
        port = std::make_shared<TableState>();
        port->refuse = refused;
        auto s = state();
        Served served(lifecycle::router(s).into_handler());
        Client c(served.port);
        log->take();
        auto res = c.send("POST", "/lifecycle/retry");
        EXPECT_EQ(res.result_int(), 500u);
        // The client gets the bare code; the store's own text appears in the log alone.
        EXPECT_EQ(res.body(), R"({"error":"internal_error"})");
        auto events = log->take();
        std::vector<std::pair<std::string, std::string>> seen;
        for (auto& e : events)
            if (e.target.starts_with("td_")) seen.emplace_back(e.message, e.field("error"));
        const char* warn = refused == LifecycleState::Pending ? "lifecycle facade: failed to set pending"
                                                              : "lifecycle facade: failed to set ready";
        // Two entries tell of one failure: the facade's holds the store's text as it came, and the
        // request's, logged after it, puts "failed to update lifecycle state: " in front.
        EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                            {warn, "state store refused"},
                            {"daemon API request failed", "failed to update lifecycle state: state store refused"}}));
        EXPECT_FALSE(s.capture_gate->is_open());
        EXPECT_FALSE(notified(served, *s.ready_signal));
    }
}

}  // namespace

}  // namespace api_lifecycle_test

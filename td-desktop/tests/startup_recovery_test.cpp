/*
 * Runs the daemon's startup recovery against fake encryption, space and settings ports, and checks
 * when it opens the capture gate and signals readiness. A table gives the run mode and the result
 * of each port; run() loads these into fresh fakes, performs one recovery and returns what was
 * seen as an Outcome. Call counts show which steps were skipped, and log lines show why. The log
 * capture is shared between runs, so it is emptied before each recovery.
 */
#include "daemon/startup_recovery.hpp"

#include <gtest/gtest.h>

#include "td_test/log_lines.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"

namespace tests_startup_recovery_test {

using td_desktop::daemon::DaemonRunMode;
using td_desktop::daemon::EncryptionRecoveryPort;
using td_desktop::daemon::SpaceSetupPort;
using td_desktop::daemon::StartupRecoveryInputs;

namespace {

template <class T>
using Result = std::expected<T, std::string>;

struct FakeEncryption : EncryptionRecoveryPort {
    Result<bool> completed = true;
    Result<bool> resumed = true;
    int unlocks = 0;
    std::string span;
    boost::asio::awaitable<Result<bool>> setup_completed() override {
        // Read inside the coroutine body, so it is the span current while the recovery awaits this
        // call. It stays empty if the call is never made.
        span = td_test::current_span_label();
        co_return completed;
    }
    boost::asio::awaitable<Result<bool>> unlock() override {
        ++unlocks;
        co_return resumed;
    }
};

struct FakeSpace : SpaceSetupPort {
    Result<bool> has_space = true;
    Result<void> probe = {};
    int probes = 0;
    std::string span;
    boost::asio::awaitable<Result<bool>> try_resume_session() override {
        span = td_test::current_span_label();
        co_return has_space;
    }
    boost::asio::awaitable<Result<void>> ensure_reachable_all() override {
        ++probes;
        co_return probe;
    }
    boost::asio::awaitable<void> shutdown() override { co_return; }
};

struct FakeSettings : td_core::SettingsPort {
    // An error here makes load() fail, which stands for unreadable settings; a value becomes the
    // auto-unlock flag.
    Result<bool> auto_unlock = false;
    int loads = 0;
    boost::asio::awaitable<std::expected<td_core::Settings, tdlib::error::Error>> load() override {
        ++loads;
        if (!auto_unlock) co_return std::unexpected(tdlib::error::Error::msg(auto_unlock.error()));
        td_core::Settings s;
        s.security.auto_unlock_enabled = *auto_unlock;
        co_return s;
    }
    boost::asio::awaitable<std::expected<void, tdlib::error::Error>> save(const td_core::Settings&) override {
        co_return std::expected<void, tdlib::error::Error>{};
    }
};

struct Outcome {
    bool gate_open;
    bool ready;
    int unlocks;
    int probes;
    int settings_reads;
    std::string log;
    std::string encryption_span;  // the span the encryption recovery ran in
    std::string resume_span;
};

// Filled by position in the table, so the order of the fields matters: two neighbouring fields of
// the same type can be swapped without a compile error.
struct Case {
    const char* what;
    DaemonRunMode mode;
    Result<bool> auto_unlock;  // what the settings give
    Result<bool> completed;
    Result<bool> resumed;
    Result<bool> has_space;
    Result<void> probe;
    // expectations
    bool opens;
    int unlocks;
    int probes;
    int settings_reads;
    // Texts that must occur somewhere in the log; their order is not checked and other lines may
    // be present.
    std::vector<std::string> lines;
};

Outcome run(const Case& c) {
    tdlib::async::Runtime rt(tdlib::async::Runtime::Options{.worker_threads = 1});
    auto enc = std::make_shared<FakeEncryption>();
    enc->completed = c.completed;
    enc->resumed = c.resumed;
    auto space = std::make_shared<FakeSpace>();
    space->has_space = c.has_space;
    space->probe = c.probe;
    auto settings = std::make_shared<FakeSettings>();
    settings->auto_unlock = c.auto_unlock;
    StartupRecoveryInputs in{
        .settings = settings,
        .encryption = enc,
        .space_setup = space,
        .ready_signal = std::make_shared<td_core::ReadySignal>(),
        .capture_gate = std::make_shared<td_core::CaptureGate>(false),
        .mode = c.mode,
    };
    auto ready = in.ready_signal;
    auto gate = in.capture_gate;
    // Drops what earlier runs logged, so that the Outcome holds this recovery's lines alone.
    td_test::log_capture().take();
    rt.block_on(td_desktop::daemon::run_startup_recovery(in));
    // The false is a placeholder for ready, which is known only after the wait below.
    Outcome o{gate->is_open(), false, enc->unlocks, space->probes, settings->loads, td_test::take_log_lines(),
              enc->span, space->span};
    // A stored notification is taken at once; otherwise the wait gives up after a moment.
    tdlib::async::CancellationToken stop;
    // The token is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object.
    auto give_up = [](tdlib::async::CancellationToken t) -> boost::asio::awaitable<void> {
        co_await tdlib::async::sleep(std::chrono::milliseconds(200));
        t.cancel();
    };
    auto timer = rt.spawn(give_up(stop));
    // Gives true if the signal was stored during the recovery, false if the timer cancels first.
    // Cases that are not ready therefore take about 200 ms each.
    o.ready = rt.block_on(ready->wait(stop));
    timer.abort();
    return o;
}

}  // namespace

TEST(StartupRecovery, FollowsModeSettingsAndOutcomes) {
    using M = DaemonRunMode;
    const std::string err = "boom";
    // Standalone rows expect no settings read, the other modes one. A missing space does not hold
    // the gate shut: the hybrid row without one opens with 1 unlock and 0 probes. A failed unlock
    // does, yet the space is still resumed and probed, giving 1 unlock and 1 probe. With
    // auto-unlock off there are 0 unlocks but still 1 probe.
    const std::vector<Case> cases = {
        {"standalone ignores unreadable settings", M::Standalone, std::unexpected(err), true, true, true, {}, true, 1, 1, 0,
         {"Encryption session recovered from disk", "background unlock: persistent mode auto-triggered deferred services"}},
        {"gui-managed never fires", M::GuiManaged, true, true, true, true, {}, false, 1, 1, 1,
         {"Encryption session recovered from disk"}},
        {"hybrid with auto-unlock on", M::Hybrid, true, true, true, false, {}, true, 1, 0, 1,
         {"background unlock: no space on this profile — skipping resume/probe"}},
        {"hybrid with auto-unlock off", M::Hybrid, false, true, true, true, {}, false, 0, 1, 1,
         {"Auto-unlock disabled via settings — skipping encryption session recovery"}},
        {"hybrid, settings unreadable: default off", M::Hybrid, std::unexpected(err), false, true, true, {}, false, 0, 1, 1,
         {"Setup not completed, skipping session recovery"}},
        {"nothing to resume", M::Standalone, true, true, false, true, {}, false, 1, 1, 0,
         {"Encryption not initialized, skipping session recovery"}},
        {"failed unlock still resumes the space and probes", M::Standalone, true, true, std::unexpected(err), true,
         std::unexpected(std::string("unreachable")), false, 1, 1, 0,
         {"Encryption session recovery failed", "background unlock: recover_encryption_session failed",
          "Cannot start daemon: encryption session recovery failed: boom", "background unlock: presence probe failed"}},
        {"failed state read", M::Standalone, true, std::unexpected(err), true, std::unexpected(std::string("resume broke")), {},
         false, 0, 0, 0, {"failed to load encryption state: boom", "background unlock: try_resume_session failed", "resume broke"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = run(c);
        EXPECT_EQ(o.gate_open, c.opens);
        // Gate and ready signal are held to the same expectation: either both fire or neither
        // does.
        EXPECT_EQ(o.ready, c.opens);
        EXPECT_EQ(o.unlocks, c.unlocks);
        EXPECT_EQ(o.probes, c.probes);
        EXPECT_EQ(o.settings_reads, c.settings_reads);
        for (const auto& line : c.lines) EXPECT_NE(o.log.find(line), std::string::npos) << line << "\n" << o.log;
        // The GUI-managed row recovers its session and still must not trigger the deferred
        // services, so success alone is not enough.
        if (!c.opens) {
            EXPECT_EQ(o.log.find("auto-triggered"), std::string::npos);
        }
        // Expected in the auto-unlock-off row too: setup_completed() is called there even though
        // unlock() is not.
        EXPECT_EQ(o.encryption_span, "daemon.startup.recover_encryption_session (td_desktop::daemon::startup_recovery)");
        EXPECT_EQ(o.resume_span, "");
    }
}

}  // namespace tests_startup_recovery_test

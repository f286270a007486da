#include "td_desktop/daemon/upgrade.hpp"

#include <gtest/gtest.h>

#include "tdlib/async/runtime.hpp"

using td_desktop::daemon::UpgradeDecision;

namespace {

template <class T>
using Result = std::expected<T, std::string>;

// A cursor store and setup status in memory; a failing save keeps nothing.
struct MemoryUpgrade : td_desktop::daemon::UpgradePort {
    Result<std::optional<std::string>> cursor = std::optional<std::string>{};
    Result<bool> completed = false;
    bool save_fails = false;
    boost::asio::awaitable<Result<std::optional<std::string>>> load_cursor() override { co_return cursor; }
    boost::asio::awaitable<Result<void>> save_cursor(std::string v) override {
        if (save_fails) co_return std::unexpected(std::string("write app version cursor failed: disk full"));
        cursor = std::optional<std::string>(std::move(v));
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<bool>> setup_completed() override { co_return completed; }
};

std::string seal(MemoryUpgrade& port) {
    tdlib::async::Runtime rt(tdlib::async::Runtime::Options{.worker_threads = 1});
    testing::internal::CaptureStderr();
    rt.block_on(td_desktop::daemon::detect_and_seal(port));
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(UpgradeDetection, DecisionsAndTheirLogLines) {
    struct Case {
        const char* what;
        std::optional<std::string> cursor;
        bool completed;
        const char* line;
    };
    const Case cases[] = {
        {"fresh install", std::nullopt, false, "fresh install detected current=0.6.0"},
        {"no cursor but set up", std::nullopt, true, "upgrade detected from=<unknown> to=0.6.0"},
        {"same version", "0.6.0", false, "version cursor matches current build current=0.6.0"},
        {"older patch", "0.5.9", false, "upgrade detected from=0.5.9 to=0.6.0"},
        {"pre-release of this build", "0.6.0-rc.1", false, "upgrade detected from=0.6.0-rc.1 to=0.6.0"},
        {"newer minor", "0.7.0", false, "downgrade detected — rolled back to an older build from=0.7.0 to=0.6.0"},
        {"garbage", "not a version", false, "upgrade detected from=<unknown> to=0.6.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryUpgrade port;
        port.cursor = c.cursor;
        port.completed = c.completed;
        const auto log = seal(port);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // Only a fresh install writes the cursor.
        EXPECT_EQ(*port.cursor, c.cursor ? c.cursor : (c.completed ? std::nullopt : std::optional<std::string>("0.6.0")));
    }
    MemoryUpgrade garbage;
    garbage.cursor = std::optional<std::string>("not a version");
    EXPECT_NE(seal(garbage).find("cursor content failed to parse as semver; treating as upgrade from unknown raw=not a version"),
              std::string::npos);
}

TEST(UpgradeDetection, FreshInstallSealsOnceAndFailuresNeverStopTheStart) {
    MemoryUpgrade port;
    EXPECT_NE(seal(port).find("app version cursor advanced version=0.6.0"), std::string::npos);
    EXPECT_NE(seal(port).find("version cursor matches current build"), std::string::npos);

    MemoryUpgrade failing;
    failing.save_fails = true;
    const auto log = seal(failing);
    EXPECT_NE(log.find("fresh install detected but failed to seal version cursor; re-pair notice may surface on this device "
                       "until next boot error=write app version cursor failed: disk full current=0.6.0"),
              std::string::npos)
        << log;
    EXPECT_NE(seal(failing).find("fresh install detected current=0.6.0"), std::string::npos);  // still no cursor

    MemoryUpgrade unreadable;
    unreadable.cursor = std::unexpected(std::string("read app version cursor failed: denied"));
    EXPECT_NE(seal(unreadable).find("detect_on_startup failed; skipping upgrade decision this boot error=read app version cursor "
                                    "failed: denied"),
              std::string::npos);
    MemoryUpgrade no_status;
    no_status.completed = std::unexpected(std::string("bad"));
    EXPECT_NE(seal(no_status).find("error=read setup status failed: bad"), std::string::npos);
}

// Upgrade detection on the real cursor and setup-status files of a profile.
#include "daemon/run_loop.hpp"

#include <gtest/gtest.h>

#include "td_infra/app_version_state.hpp"
#include "td_infra/setup_status.hpp"
#include "td_test/log_lines.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace tests_upgrade_test {

namespace fs = std::filesystem;

namespace {

// A profile directory with real stores on it. Members are initialised in declaration order, so dir
// has to come before cursor_path, and cursor_path before cursor.
struct Profile {
    td_test::TempDir dir;
    fs::path cursor_path = dir / "upgrade-cursor.json";
    std::shared_ptr<td_infra::app_version_state::FileUpgradeCursorStore> cursor = std::make_shared<td_infra::app_version_state::FileUpgradeCursorStore>(cursor_path);
    std::shared_ptr<td_infra::setup_status::FileSetupStatusRepository> status =
        std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(dir / "vault" / ".setup_status");

    // Without a version no cursor file is written, which is how a profile with no recorded version
    // looks. The checks are EXPECT because GoogleTest's ASSERT macros cannot be used in a
    // constructor.
    Profile(std::optional<std::string> version, bool completed) {
        fs::create_directories(dir / "vault");
        if (version) {
            EXPECT_TRUE(cursor->save_now(*version).has_value());
        }
        if (completed) {
            EXPECT_TRUE(status->set_status_now({true, std::nullopt}).has_value());
        }
    }
    // One start's detection; returns its log.
    std::string start() {
        // Runtime and facade are new for each call while the stores and their files stay, so a
        // second call acts as the next start on what the first one left.
        tdlib::async::Runtime rt(tdlib::async::Runtime::Options{.worker_threads = 1});
        td_test::log_capture().take();
        rt.block_on(td_desktop::daemon::detect_and_seal(
            {std::make_shared<td_application::facade::upgrade::UpgradeFacade>(cursor, status), cursor}));
        return td_test::take_log_lines();
    }
    // A cursor that cannot be read gives the same nullopt as one that does not exist.
    std::optional<std::string> stored() { return cursor->load_now().value_or(std::nullopt); }
};

}  // namespace

TEST(UpgradeDetection, DecisionsOnRealFiles) {
    struct Case {
        const char* what;
        std::optional<std::string> cursor;
        bool completed;
        std::vector<const char*> lines;
        std::optional<std::string> after;  // the cursor after the start
    };
    // The build's own version, 0.6.0, is written out in the rows and has to follow it when it
    // changes. Only the fresh install moves the cursor; in the other rows after equals the
    // starting value, so 0.5.9 is still 0.5.9 after its upgrade is reported. The release candidate
    // counts as older because semver orders a pre-release before its release.
    const Case cases[] = {
        {"fresh install seals", std::nullopt, false, {"fresh install detected current=0.6.0", "app version cursor advanced version=0.6.0"}, "0.6.0"},
        {"set up without cursor", std::nullopt, true, {"upgrade detected from=<unknown> to=0.6.0"}, std::nullopt},
        {"same version", "0.6.0", true, {"version cursor matches current build current=0.6.0"}, "0.6.0"},
        {"older patch", "0.5.9", true, {"upgrade detected from=0.5.9 to=0.6.0"}, "0.5.9"},
        {"pre-release of this build", "0.6.0-rc.1", true, {"upgrade detected from=0.6.0-rc.1 to=0.6.0"}, "0.6.0-rc.1"},
        {"newer minor", "0.7.0", true, {"downgrade detected — rolled back to an older build from=0.7.0 to=0.6.0"}, "0.7.0"},
        {"not a version", "garbage", true,
         {"cursor content failed to parse as semver; treating as upgrade from unknown raw=garbage",
          "upgrade detected from=<unknown> to=0.6.0"},
         "garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Profile p(c.cursor, c.completed);
        const auto log = p.start();
        // The whole log is printed on failure, as a missing line alone would not show which
        // decision was taken instead.
        for (const char* line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_EQ(p.stored(), c.after);
    }
    // The start after a fresh install sees no change.
    Profile fresh(std::nullopt, false);
    fresh.start();
    EXPECT_NE(fresh.start().find("version cursor matches current build"), std::string::npos);
}

TEST(UpgradeDetection, FailuresAreLoggedAndNeverStopTheStart) {
    // The seal fails: the next start still sees no cursor.
    Profile sealing(std::nullopt, false);
    // A directory occupies the path of the temporary file, so the store cannot write there and the
    // seal fails.
    fs::create_directories(sealing.dir / "upgrade-cursor.json.tmp");
    const auto log = sealing.start();
    EXPECT_NE(log.find("fresh install detected but failed to seal version cursor; re-pair notice may surface on this device "
                       "until next boot"),
              std::string::npos)
        << log;
    // The obstacle is still in place, so this start finds no cursor and decides on a fresh install
    // again.
    EXPECT_NE(sealing.start().find("fresh install detected current=0.6.0"), std::string::npos);
    EXPECT_FALSE(fs::exists(sealing.cursor_path));

    Profile corrupt(std::nullopt, false);
    // Written past the store, which would only save well-formed content.
    td_test::write_file(corrupt.cursor_path, "{not json");
    const auto corrupt_log = corrupt.start();
    // The expected text stops at the colon; the parser's own detail after it is left open.
    EXPECT_NE(corrupt_log.find("detect_on_startup failed; skipping upgrade decision this boot error=read app version cursor "
                               "failed: app version cursor content is corrupt: "),
              std::string::npos)
        << corrupt_log;
    // Setup is not completed here, so taking the unreadable cursor for a missing one would count
    // as a fresh install and overwrite the file.
    EXPECT_EQ(td_test::read_file(corrupt.cursor_path), "{not json");
}

}  // namespace tests_upgrade_test

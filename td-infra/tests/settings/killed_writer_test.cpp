// A writer killed at any point leaves every state file holding the old or the new state whole.
// The writer is this test binary run again with TD_STATE_WRITER_DIR set: it then saves two states
// in turn into every file until it is killed, before any test starts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "td_infra/app_version_state.hpp"
#include "td_infra/migration_state.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace settings_killed_writer_test {

namespace {

using td_core::MigrationPhase;
using td_core::SetupStatus;

// The child and the parent both build this from one directory path, so a state saved by the killed
// process is looked up at the same path by the test.
struct Stores {
    explicit Stores(const std::filesystem::path& dir)
        : settings(dir / "settings.json"),
          status(dir / "vault" / ".setup_status"),
          cursor(dir / "upgrade-cursor.json"),
          phase(dir / "vault" / ".migration_state") {}
    td_infra::settings::repository::FileSettingsRepository settings;
    td_infra::setup_status::FileSetupStatusRepository status;
    td_infra::app_version_state::FileUpgradeCursorStore cursor;
    td_infra::migration_state::FileMigrationStateStore phase;
};

// The result depends on nothing but the flag, so the parent can rebuild both candidates and
// compare whole values. Name and pad length both differ, so a mix of the two states equals
// neither.
td_core::Settings settings_state(bool second) {
    td_core::Settings s;
    s.general.device_name = second ? "second" : "first";
    // Large enough that a write takes several system calls' worth of bytes.
    s.keyboard_shortcuts["pad"] = td_core::ShortcutKey{std::string(second ? 20000 : 9000, 'x')};
    return s;
}
SetupStatus status_state(bool second) { return second ? SetupStatus{true, "space-b"} : SetupStatus{}; }
std::string cursor_state(bool second) { return second ? "2.0.0" : "1.0.0"; }
// The first state is the absence of a phase, so this store alternates between clearing its state
// and setting it.
std::optional<MigrationPhase> phase_state(bool second) {
    if (!second) return std::nullopt;
    return MigrationPhase{MigrationPhase::HandshakeDone{"mig-1-00000000", "space-b"}};
}

// Stops at the first failed save and ends the process with exit code 3. In the child that shows up
// as an ending without SIGKILL, which the test reports. _Exit skips static destructors, which
// matters because the child calls this while static objects are still being initialised.
void save_all(Stores& s, bool second) {
    if (!s.settings.save_now(settings_state(second)) || !s.status.set_status_now(status_state(second)) ||
        !s.cursor.save_now(cursor_state(second)) || !s.phase.set_current_now(phase_state(second)))
        std::_Exit(3);
}

// Initialised before main. With the variable set, the loop has no exit and the initialiser doesn't
// return, so the child reaches no test; without it the value is false and the tests run.
const bool writer_ran = [] {
    const char* dir = std::getenv("TD_STATE_WRITER_DIR");
    if (!dir) return false;
    Stores stores{std::filesystem::path(dir)};
    for (bool second = true;; second = !second) save_all(stores, second);
}();

TEST(KilledWriter, LeavesTheOldOrTheNewStateInEveryFile) {
    ASSERT_FALSE(writer_ran);
    td_test::TempDir dir;
    Stores stores(dir.path());
    // Gives the files a known state before the first kill, which may land before the child has
    // saved anything.
    save_all(stores, false);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 25; ++round) {
        td_test::ChildOptions o;
        o.argv = {self.string()};
        o.env["TD_STATE_WRITER_DIR"] = dir.path().string();
        td_test::Child child(o);
        // The delay runs from 2,000 to 41,999 microseconds, so kills land at varying points of the
        // child's start and its saves.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
        child.signal(SIGKILL);
        auto result = child.wait();
        ASSERT_EQ(result.signal, SIGKILL) << "writer ended early: " << result.err;

        // Each store is compared separately, since a kill between two saves can leave settings in
        // the second state and the cursor still in the first.
        auto settings = stores.settings.load_now();
        ASSERT_TRUE(settings) << settings.error().message();
        EXPECT_TRUE(*settings == settings_state(false) || *settings == settings_state(true));
        auto status = stores.status.get_status_now();
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_TRUE(*status == status_state(false) || *status == status_state(true));
        auto cursor = stores.cursor.load_now();
        ASSERT_TRUE(cursor) << cursor.error().to_string();
        EXPECT_TRUE(*cursor == cursor_state(false) || *cursor == cursor_state(true));
        auto phase = stores.phase.get_current_now();
        ASSERT_TRUE(phase) << phase.error().to_string();
        EXPECT_TRUE(*phase == phase_state(false) || *phase == phase_state(true));
    }
}

}  // namespace

}  // namespace settings_killed_writer_test

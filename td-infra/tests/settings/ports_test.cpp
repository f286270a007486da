// The stores through their ports, on the runtime: the file work runs on the blocking pool.
#include <gtest/gtest.h>

#include <memory>

#include "td_infra/app_version_state.hpp"
#include "td_infra/migration_state.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace settings_ports_test {

namespace {

using td_core::MigrationPhase;

// Every value handed to a co_await is a named local (HACKING.md).
boost::asio::awaitable<std::string> save_and_load_all(std::shared_ptr<td_core::SettingsPort> settings,
                                                      std::shared_ptr<td_core::SetupStatusPort> status,
                                                      std::shared_ptr<td_core::UpgradeCursorStore> cursor,
                                                      std::shared_ptr<td_core::MigrationStatePort> phase) {
    // Returns the name of the first store that fails, or an empty string when the four round trips
    // succeed. Failures travel as a return value because the ASSERT macros use a plain return,
    // which a coroutine does not allow.
    td_core::Settings s;
    s.general.language = "de";
    auto saved = co_await settings->save(s);
    auto loaded = co_await settings->load();
    // The order of the tests matters: loaded is checked before it is dereferenced. The same
    // pattern guards the other three stores.
    if (!saved || !loaded || loaded->general.language != "de") co_return "settings";

    const td_core::SetupStatus done{true, "space"};
    auto status_set = co_await status->set_status(done);
    auto status_got = co_await status->get_status();
    if (!status_set || !status_got || *status_got != done) co_return "status";

    std::string version = "0.6.0";
    auto cursor_saved = co_await cursor->save(version);
    auto cursor_got = co_await cursor->load();
    if (!cursor_saved || !cursor_got || *cursor_got != "0.6.0") co_return "cursor";

    // Held as an optional because the port also accepts "no phase"; the loaded value is an
    // optional too, so the comparison below covers both presence and content.
    std::optional<MigrationPhase> swapped = MigrationPhase{MigrationPhase::Swapped{"r", "t"}};
    auto phase_set = co_await phase->set_current(swapped);
    auto phase_got = co_await phase->get_current();
    if (!phase_set || !phase_got || *phase_got != swapped) co_return "phase";
    co_return "";
}

TEST(StatePorts, SaveAndLoadThroughTheRuntime) {
    td_test::TempDir dir;
    // One worker thread has to be enough to carry the whole chain of awaits to its end.
    tdlib::async::Runtime rt({.worker_threads = 1});
    // The vault directory does not exist yet, so the status save has to succeed without its parent
    // directory. block_on waits for the coroutine and hands back its string.
    const std::string failed = rt.block_on(save_and_load_all(
        std::make_shared<td_infra::settings::repository::FileSettingsRepository>(dir / "settings.json"),
        std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(dir / "vault" / ".setup_status"),
        std::make_shared<td_infra::app_version_state::FileUpgradeCursorStore>(dir / "upgrade-cursor.json"),
        std::make_shared<td_infra::migration_state::FileMigrationStateStore>(dir / "vault" / ".migration_state")));
    // On a mismatch gtest prints the string, which names the store that failed.
    EXPECT_EQ(failed, "");
}

}  // namespace

}  // namespace settings_ports_test

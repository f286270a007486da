/*
 * Checks which paths are derived from a data and a cache directory, and how the daemon's pid file
 * is written, replaced, removed and reported on failure. The pid tests work on real files in a
 * temporary directory and compare content and mode bits.
 */
#include "td_desktop/daemon/app_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "td_desktop/daemon/app.hpp"
#include "td_test/temp_dir.hpp"

namespace tests_app_paths_test {

using td_desktop::daemon::AppPaths;
using td_desktop::daemon::PidFileGuard;
using td_desktop::daemon::write_pid_file;

TEST(AppPaths, LaysOutTheDataAndCacheDirectories) {
    struct Case {
        const char* data;
        const char* cache;
        const char* cache_dir;
    };
    // A cache directory equal to the data directory moves to its "cache" subdirectory; a different
    // one is used as given. The comparison goes by path components: "/d//./app/" equals "/d/app",
    // "/d/app2" does not although it begins with the same text, and "/d/x/../app" is left
    // unresolved and so counts as different.
    const Case cases[] = {
        {"/d/app", "/c/app", "/c/app"},
        {"/d/app", "/d/app", "/d/app/cache"},
        {"/d/app", "/d//./app/", "/d/app/cache"},  // equal as paths
        {"/d/app", "/d/app2", "/d/app2"},
        {"/d/app", "/d/x/../app", "/d/x/../app"},  // ".." is a real component
    };
    for (const auto& c : cases) {
        auto p = AppPaths::from_dirs(c.data, c.cache);
        SCOPED_TRACE(c.cache);
        EXPECT_EQ(p.db_path, "/d/app/tandrel.db");
        EXPECT_EQ(p.vault_dir, "/d/app/vault");
        EXPECT_EQ(p.settings_path, "/d/app/settings.json");
        EXPECT_EQ(p.logs_dir, "/d/app/logs");
        EXPECT_EQ(p.cache_dir, c.cache_dir);
        // The file cache stays under the data directory in every case, while the spool follows
        // cache_dir.
        EXPECT_EQ(p.file_cache_dir, "/d/app/file-cache");
        EXPECT_EQ(p.spool_dir, std::filesystem::path(c.cache_dir) / "spool");
        EXPECT_EQ(p.app_data_root, "/d/app");
    }
    EXPECT_EQ(AppPaths::daemon_pid_path("/d/app"), "/d/app/.daemon-pid");
}

// The root is not created beforehand, so create() has to make both missing levels and give the
// last one mode 0700. The inner scope ends the guard's life, which is what removes the file.
TEST(PidFile, WritesDecimalPidWithMode0600AndRemovesItOnRelease) {
    td_test::TempDir dir;
    const auto root = dir / "data" / "app";
    const auto pid_path = root / ".daemon-pid";
    {
        auto guard = PidFileGuard::create(AppPaths::from_dirs(root, root));
        ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
        EXPECT_EQ(td_test::read_file(pid_path), std::to_string(::getpid()));
        EXPECT_EQ(td_test::file_mode(pid_path), 0600u);
        EXPECT_EQ(td_test::file_mode(root), 0700u);
        EXPECT_FALSE(std::filesystem::exists(root / ".daemon-pid.tmp"));
    }
    EXPECT_FALSE(std::filesystem::exists(pid_path));
    // A guard whose file is already gone releases quietly.
    {
        auto guard = PidFileGuard::create(AppPaths::from_dirs(root, root));
        ASSERT_TRUE(guard.has_value());
        std::filesystem::remove(pid_path);
    }
}

// Writing into the existing file would keep its mode 0644, so finding 0600 afterwards shows that
// the old mode did not carry over. The exact content comparison also rules out remains of the
// longer text or a trailing newline.
TEST(PidFile, OverwritesAnOldFileAndNeverShowsItsMode) {
    td_test::TempDir dir;
    const auto pid_path = dir / ".daemon-pid";
    td_test::write_file(pid_path, "99999999\n");
    ::chmod(pid_path.c_str(), 0644);
    // A leftover temporary with loose bits is replaced as well.
    td_test::write_file(dir / ".daemon-pid.tmp", "junk");
    ::chmod((dir / ".daemon-pid.tmp").c_str(), 0666);
    auto pid = write_pid_file(dir.path());
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(*pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(td_test::read_file(pid_path), std::to_string(::getpid()));
    EXPECT_EQ(td_test::file_mode(pid_path), 0600u);
}

TEST(PidFile, ReportsTheFailingStepWithItsPath) {
    td_test::TempDir dir;
    td_test::write_file(dir / "file", "x");
    // No directory can be created below a regular file, whatever rights the test runs with.
    auto r = write_pid_file(dir / "file" / "root");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "failed to create daemon pid directory " + (dir / "file" / "root").string());

    std::filesystem::create_directory(dir / "ro");
    std::filesystem::create_directory(dir / "ro" / ".daemon-pid");  // a directory in the way
    // The directory itself can be used, so the failure comes from the later step, and the message
    // names the final path and not the temporary one.
    auto w = write_pid_file(dir / "ro");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(), "failed to write daemon pid file " + (dir / "ro" / ".daemon-pid").string());
    // The underlying error is carried as a separate cause, outside the message text.
    EXPECT_EQ(w.error().to_error().causes().size(), 1u);
}

}  // namespace tests_app_paths_test

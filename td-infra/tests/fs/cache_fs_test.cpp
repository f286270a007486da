/*
 * Checks the cache's file operations (recursive size, listing, removal and existence) on real
 * trees in temporary directories. The calls are awaited through run, and their results are
 * compared with known byte counts, exact error texts or what std::filesystem then finds on disk.
 * One check depends on directory permissions, which do not bind root, so under root the program
 * starts itself again as an unprivileged user and judges the child's exit code and output.
 */
#include "td_infra/fs/cache_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/run.hpp"
#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace fs_cache_fs_test {

namespace {

namespace fs = std::filesystem;
using td_infra::fs::cache_fs::CacheFs;
using td_infra_test::run;

// The stream is a temporary, so the file is flushed and closed when the statement ends and has its
// full size before the next call looks at it. With n = 0 it creates an empty file.
void write(const fs::path& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); }

// A missing path has size 0 rather than giving an error, a plain file has its own size, and
// directories add nothing beyond the files in them.
TEST(CacheFs, DirSizeSumsFiles) {
    td_test::TempDir tmp;
    CacheFs cfs;
    const fs::path d = tmp.path() / "d";
    EXPECT_EQ(run(cfs.dir_size(d)).value(), 0u);  // missing
    fs::create_directories(d / "sub");
    EXPECT_EQ(run(cfs.dir_size(d)).value(), 0u);
    write(d / "a", 10);
    write(d / "b", 20);
    write(d / "sub" / "c", 5);
    EXPECT_EQ(run(cfs.dir_size(d / "a")).value(), 10u);
    // 10 + 20 from the top level and 5 from "sub" make 35.
    EXPECT_EQ(run(cfs.dir_size(d)).value(), 35u);
    // More subdirectories than walking jobs, some nested: every one counted once.
    std::uint64_t expected = 35;
    // The sizes vary with i, so a directory left out or counted twice changes the sum. For i = 8
    // the files hold 108 and 8000 bytes; over all nine rounds 936 + 36000 is added to 35, giving
    // 36971.
    for (int i = 0; i < 9; ++i) {
        const fs::path nested = d / ("s" + std::to_string(i)) / "n";
        fs::create_directories(nested);
        write(nested.parent_path() / "f", 100 + i);
        write(nested / "g", 1000 * i);
        expected += 100 + i + 1000 * i;
    }
    EXPECT_EQ(run(cfs.dir_size(d)).value(), expected);
}

// Links inside the walk are the links themselves: never followed out of the tree, never looping,
// listed as what they are and removed without their targets. A root that is a link is walked.
TEST(CacheFs, LinksInsideTheTreeAreNotFollowed) {
    td_test::TempDir tmp;
    CacheFs cfs;
    const fs::path d = tmp.path() / "d";
    fs::create_directories(d / "sub");
    write(d / "a", 10);
    write(d / "sub" / "c", 5);
    const fs::path other = tmp.path() / "other";
    fs::create_directories(other);
    write(other / "x", 7000);
    fs::create_directory_symlink(other, d / "link");
    fs::create_symlink(tmp.path() / "nowhere", d / "dangling");
    // This link points back to the root of the walk, so a walk that followed it would go round
    // again.
    fs::create_directory_symlink(d, d / "sub" / "loop");
    // The size of a symbolic link is the length of the target path stored in it. The 7000 bytes
    // behind "link" must therefore not appear in the total.
    const auto link_len = [](const fs::path& p) { return fs::read_symlink(p).string().size(); };
    const std::uint64_t expected =
        15 + link_len(d / "link") + link_len(d / "dangling") + link_len(d / "sub" / "loop");
    EXPECT_EQ(run(cfs.dir_size(d)).value(), expected);

    fs::create_directory_symlink(d, tmp.path() / "root-link");
    // The same total as before: the root link is followed, and its own length is not added.
    EXPECT_EQ(run(cfs.dir_size(tmp.path() / "root-link")).value(), expected);

    auto listed = run(cfs.list_dir(d)).value();
    // Directory order is unspecified, so the entries are sorted before comparing. The listing
    // covers one level, and the flag is true only for the real directory "sub", not for the link
    // to a directory.
    std::ranges::sort(listed, {}, &td_core::ports::CacheFsEntry::path);
    EXPECT_EQ(listed, (std::vector<td_core::ports::CacheFsEntry>{
                          {d / "a", false}, {d / "dangling", false}, {d / "link", false}, {d / "sub", true}}));

    ASSERT_TRUE(run(cfs.remove_file(d / "link")).has_value());
    ASSERT_TRUE(run(cfs.remove_dir_all(d / "sub")).has_value());
    // symlink_status looks at the link itself; a plain exists would follow it and say nothing
    // certain about the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "link")));
    EXPECT_FALSE(fs::exists(d / "sub"));
    EXPECT_EQ(fs::file_size(other / "x"), 7000u);
    // The removed "sub" contained a link back to this directory, so "a" would be gone if removal
    // had followed links.
    EXPECT_TRUE(fs::exists(d / "a"));
}

// Unlike dir_size, listing or removing a missing path is an error, whose text joins the failed
// operation and the system's message. An empty directory lists successfully as empty.
TEST(CacheFs, FailuresAndExists) {
    td_test::TempDir tmp;
    CacheFs cfs;
    const fs::path missing = tmp.path() / "missing";
    EXPECT_EQ(run(cfs.list_dir(missing)).error().to_string(), "Failed to read directory: No such file or directory");
    EXPECT_EQ(run(cfs.remove_file(missing)).error().to_string(), "Failed to remove file: No such file or directory");
    EXPECT_EQ(run(cfs.remove_dir_all(missing)).error().to_string(),
              "Failed to remove directory: No such file or directory");
    EXPECT_FALSE(run(cfs.exists(missing)));

    fs::create_directories(tmp.path() / "e");
    EXPECT_TRUE(run(cfs.list_dir(tmp.path() / "e")).value().empty());
    write(tmp.path() / "e" / "f", 1);
    EXPECT_TRUE(run(cfs.exists(tmp.path() / "e" / "f")));
    ASSERT_TRUE(run(cfs.remove_file(tmp.path() / "e" / "f")).has_value());
    fs::create_directories(tmp.path() / "t" / "u");
    write(tmp.path() / "t" / "u" / "g", 3);
    ASSERT_TRUE(run(cfs.remove_dir_all(tmp.path() / "t")).has_value());
    EXPECT_FALSE(fs::exists(tmp.path() / "t"));
}

// A path behind a directory it may not look into is not there (rather than an error).
void expect_unreadable_parent_hides_path() {
    ASSERT_NE(::geteuid(), 0u) << "root looks into any directory";
    td_test::TempDir tmp;
    CacheFs cfs;
    fs::create_directories(tmp.path() / "locked" / "in");
    ::chmod((tmp.path() / "locked").c_str(), 0);
    // This check is not fatal, so the mode is restored below even when it fails and the temporary
    // tree can be deleted.
    EXPECT_FALSE(run(cfs.exists(tmp.path() / "locked" / "in")));
    ::chmod((tmp.path() / "locked").c_str(), 0700);
}

// Disabled so that a normal run passes over it; the next test starts it by name in a child process
// when running as root.
TEST(CacheFs, DISABLED_UnreadableParentAsAnotherUser) { expect_unreadable_parent_hides_path(); }

TEST(CacheFs, PathBehindAnUnreadableDirectoryIsNotThere) {
    if (::geteuid() != 0) {
        expect_unreadable_parent_hides_path();
        return;
    }
    // Root looks into any directory: the check runs in a child of this program as nobody.
    const auto setpriv = td_test::find_tool("setpriv");
    if (!setpriv) GTEST_SKIP() << "run as root, and setpriv (to run the check as nobody) is not installed";
    td_test::ChildOptions o;
    // /proc/self/exe is this same test binary. The child drops to user and group 65534 without
    // supplementary groups, and the filter selects just the disabled test.
    o.argv = {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", fs::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=CacheFs.DISABLED_UnreadableParentAsAnotherUser", "--gtest_also_run_disabled_tests"};
    // The child should not inherit the parent's gtest settings: a repeat count would run the check
    // several times, and an output setting would make it write a report file.
    o.env = {{"TMPDIR", "/tmp"}, {"GTEST_OUTPUT", std::nullopt}, {"GTEST_REPEAT", std::nullopt}};
    o.cwd = "/";
    const auto r = td_test::run_child(o, std::chrono::seconds(60));
    // By convention 126 means the program could not be executed and 127 that it was not found, so
    // the check itself never ran and the test is skipped, not failed.
    if (r.exit_code == 126 || r.exit_code == 127) {
        GTEST_SKIP() << "run as root, and nobody may not run this program where it is built: " << r.err;
    }
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // gtest also exits with 0 when the filter matches no test, so the output must show that one
    // test really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
}

}  // namespace

}  // namespace fs_cache_fs_test

#include "td_infra/fs/cache_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/run.hpp"
#include "td_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using td_infra::fs::cache_fs::CacheFs;
using td_infra_test::run;

void write(const fs::path& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); }

TEST(CacheFs, DirSizeSumsFilesThroughLinks) {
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
    EXPECT_EQ(run(cfs.dir_size(d)).value(), 35u);

    const fs::path other = tmp.path() / "other";
    fs::create_directories(other);
    write(other / "x", 7);
    fs::create_directory_symlink(other, d / "link");
    EXPECT_EQ(run(cfs.dir_size(d)).value(), 42u);
    auto listed = run(cfs.list_dir(d)).value();
    ASSERT_EQ(listed.size(), 4u);
    auto link = std::ranges::find(listed, d / "link", &td_core::ports::CacheFsEntry::path);
    ASSERT_NE(link, listed.end());
    EXPECT_TRUE(link->is_dir);

    fs::create_symlink(tmp.path() / "nowhere", d / "dangling");
    auto broken = run(cfs.dir_size(d));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().to_string(), "Failed to read metadata for: " + (d / "dangling").string());
}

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

    if (::geteuid() != 0) {
        fs::create_directories(tmp.path() / "locked" / "in");
        ::chmod((tmp.path() / "locked").c_str(), 0);
        EXPECT_FALSE(run(cfs.exists(tmp.path() / "locked" / "in")));
        ::chmod((tmp.path() / "locked").c_str(), 0700);
    }
}

}  // namespace

// What a start removes from the file cache after fetches cut short: only the regular files of
// entry directories whose entry is not held, never through a link, never anything else.
#include "file_cache_leftovers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "td_test/temp_dir.hpp"

namespace file_cache_leftovers_test {

namespace {

namespace fs = std::filesystem;
using td_bootstrap::file_cache_leftovers::remove_leftovers;

constexpr const char* kGone = "0b6f3c1e-5d2a-4c8e-9f7b-1a2b3c4d5e6f";  // not held
constexpr const char* kHeld = "7e1d2c3b-4a59-4867-8a9b-0c1d2e3f4a5b";
constexpr const char* kLinked = "c0ffee00-1234-4abc-8def-0123456789ab";  // a link named as an entry
constexpr const char* kOdd = "3d4e5f60-7182-4394-a5b6-c7d8e9f0a1b2";     // holds a link besides its file

TEST(FileCacheLeftovers, RemovesOnlyTheFilesOfEntriesNotHeld) {
    td_test::TempDir tmp;
    const fs::path cache = tmp / "file-cache";
    const fs::path blobs = cache / "peer-blobs";
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    td_test::write_file(outside / "precious.txt", "not the cache's");

    fs::create_directories(blobs / kGone);
    td_test::write_file(blobs / kGone / "big.bin", "");
    td_test::write_file(blobs / kGone / "1-big.bin", "part");
    fs::create_directories(blobs / kHeld);
    td_test::write_file(blobs / kHeld / "kept.txt", "held");
    fs::create_directory_symlink(outside, blobs / kLinked);
    fs::create_directories(blobs / kOdd);
    td_test::write_file(blobs / kOdd / "a.txt", "a");
    fs::create_symlink(outside / "precious.txt", blobs / kOdd / "link.txt");
    fs::create_directories(blobs / kOdd / "sub");
    fs::create_directories(blobs / "not-an-entry");
    td_test::write_file(blobs / "not-an-entry" / "x", "x");
    fs::create_directories(blobs / "0B6F3C1E-5D2A-4C8E-9F7B-1A2B3C4D5E6F");  // not the cache's spelling
    td_test::write_file(blobs / "0B6F3C1E-5D2A-4C8E-9F7B-1A2B3C4D5E6F" / "x", "x");
    td_test::write_file(blobs / "stray.bin", "a file at the top");

    std::set<std::string> asked;
    const auto removed = remove_leftovers(cache, [&](const std::string& id) -> std::expected<bool, std::string> {
        asked.insert(id);
        return id == kHeld;
    });
    EXPECT_EQ(removed.files, 3u);  // both of the gone entry's, and the odd one's regular file
    EXPECT_EQ(removed.dirs, 1u);
    EXPECT_EQ(asked, (std::set<std::string>{kGone, kHeld, kOdd}));  // a link is no directory of ours

    EXPECT_FALSE(fs::exists(blobs / kGone));
    EXPECT_EQ(td_test::read_file(blobs / kHeld / "kept.txt"), "held");
    EXPECT_TRUE(fs::is_symlink(blobs / kLinked));
    EXPECT_EQ(td_test::read_file(outside / "precious.txt"), "not the cache's");
    EXPECT_FALSE(fs::exists(blobs / kOdd / "a.txt"));
    EXPECT_TRUE(fs::is_symlink(blobs / kOdd / "link.txt"));
    EXPECT_TRUE(fs::is_directory(blobs / kOdd / "sub"));
    EXPECT_TRUE(fs::exists(blobs / "not-an-entry" / "x"));
    EXPECT_TRUE(fs::exists(blobs / "0B6F3C1E-5D2A-4C8E-9F7B-1A2B3C4D5E6F" / "x"));
    EXPECT_TRUE(fs::exists(blobs / "stray.bin"));
}

TEST(FileCacheLeftovers, LeavesAllWhenTheHistoryCannotBeAskedOrThereIsNoCache) {
    td_test::TempDir tmp;
    const fs::path blobs = tmp / "file-cache" / "peer-blobs";
    fs::create_directories(blobs / kGone);
    td_test::write_file(blobs / kGone / "big.bin", "");
    const auto failed = remove_leftovers(tmp / "file-cache", [](const std::string&) -> std::expected<bool, std::string> {
        return std::unexpected("database is locked");
    });
    EXPECT_EQ(failed.files, 0u);
    EXPECT_TRUE(fs::exists(blobs / kGone / "big.bin"));

    // No cache, or a cache whose peer-blobs is a link: nothing to do, nothing followed.
    const auto none = remove_leftovers(tmp / "nothing", [](const std::string&) -> std::expected<bool, std::string> { return false; });
    EXPECT_EQ(none.files + none.dirs, 0u);
    fs::create_directories(tmp / "linked-cache");
    fs::create_directory_symlink(blobs, tmp / "linked-cache" / "peer-blobs");
    const auto linked = remove_leftovers(tmp / "linked-cache", [](const std::string&) -> std::expected<bool, std::string> { return false; });
    EXPECT_EQ(linked.files + linked.dirs, 0u);
    EXPECT_TRUE(fs::exists(blobs / kGone / "big.bin"));
}

}  // namespace

}  // namespace file_cache_leftovers_test

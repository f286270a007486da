// The receiving daemon killed while it fetches a file of an inbound copy: the entry was never
// stored, and its next start removes what the fetch left in the file cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "two_daemons.hpp"

namespace two_devices_cut_fetch_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

// The entry directories under the device's file cache that hold at least one file.
std::vector<std::filesystem::path> fetch_dirs(const DeviceUnderTest& d) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator(d.file_cache() / "peer-blobs", ec)) {
        std::error_code inner;
        if (dir.is_directory(inner) && !std::filesystem::is_empty(dir.path(), inner)) out.push_back(dir.path());
    }
    return out;
}

}  // namespace

TEST(TwoDevicesCutFetch, AFetchCutByAKillLeavesNoFileForAnEntryNotHeldOnceRestarted) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());

    // Large enough that the fetch is still running when the test sees its file appear.
    const auto path = t.a.home() / "big.bin";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{384} << 20), 0);
        ::close(fd);
    }
    ASSERT_EQ(t.a.copy("file://" + path.string() + "\n", "text/uri-list"), 1);

    std::vector<std::filesystem::path> dirs;
    ASSERT_TRUE(td_e2e::poll_until([&] { return !(dirs = fetch_dirs(t.b)).empty(); }, 60s, 2ms));
    t.b.kill();
    ASSERT_EQ(dirs.size(), 1u);
    const std::string entry_id = dirs[0].filename().string();
    ASSERT_EQ(t.b.sql("SELECT count(*) FROM clipboard_entry WHERE entry_id = '" + entry_id + "'"), "0")
        << "the fetch ended before the kill";
    ASSERT_TRUE(std::filesystem::exists(dirs[0] / "big.bin"));

    // Something of the user's own in the cache stays, whatever its name.
    const auto own = t.b.file_cache() / "peer-blobs" / "notes";
    std::filesystem::create_directories(own);
    td_test::write_file(own / "keep.txt", "mine");

    // Done before the daemon says it runs.
    t.b.start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(std::filesystem::exists(dirs[0])) << dirs[0];
    EXPECT_TRUE(fetch_dirs(t.b) == std::vector<std::filesystem::path>{own});
    EXPECT_EQ(td_test::read_file(own / "keep.txt"), "mine");
    EXPECT_EQ(t.b.entry_count(), 0);
    const auto removed = t.b.wait_for_log("Removed what cut fetches left in the file cache for entries not held", 1, 10s);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].value("files", 0), 1);
    EXPECT_EQ(removed[0].value("dirs", 0), 1);
}

}  // namespace two_devices_cut_fetch_test

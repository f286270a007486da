// A file copied on A travels as a blob that both peer nodes keep while its entry lives: deleting
// the entry on either device releases the blob there, and the node store's next collection
// removes its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "two_daemons.hpp"

namespace two_devices_blob_release_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

constexpr std::uintmax_t kFileBytes = 8u << 20;

// Files of the device's peer-node blob store at least as large as the copied file.
int big_blobs(const DeviceUnderTest& d) {
    int n = 0;
    std::error_code ec;
    for (const auto& top : std::filesystem::directory_iterator(d.data_root(), ec)) {
        if (!top.path().filename().string().starts_with("node-blobs")) continue;
        for (const auto& e : std::filesystem::recursive_directory_iterator(top.path(), ec)) {
            std::error_code size_ec;
            if (e.is_regular_file(size_ec) && e.file_size(size_ec) >= kFileBytes) ++n;
        }
    }
    return n;
}

bool delete_only_entry(DeviceUnderTest& d) {
    const std::string id = d.sql("SELECT entry_id FROM clipboard_entry");
    auto r = d.api().call("DELETE", "/clipboard/entries/" + id);
    EXPECT_EQ(r.result_int(), 204u) << d.name() << ": " << r.body();
    return r.result_int() == 204;
}

}  // namespace

TEST(TwoDevices, DeletingAFileEntryReleasesItsBlobOnEachDevice) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    // The node stores collect often, so that a release shows at once.
    for (auto* d : {&t.a, &t.b}) d->extra_env["TD_BLOB_GC_INTERVAL_MS"] = "500";
    ASSERT_TRUE(t.pair_and_start());

    std::string content(kFileBytes, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    const auto path = t.a.home() / "eight.bin";
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(t.a.copy("file://" + path.string() + "\n", "text/uri-list"), 1);

    // B has its own copy, and each node store holds the blob for its entry.
    ASSERT_TRUE(td_e2e::poll_until([&] { return t.b.entry_count() == 1; }, 60s));
    ASSERT_TRUE(td_e2e::poll_until([&] { return big_blobs(t.a) == 1 && big_blobs(t.b) == 1; }, 60s))
        << "A: " << big_blobs(t.a) << ", B: " << big_blobs(t.b);

    // Deleted on B: B's store lets the blob go; A's entry still keeps A's.
    ASSERT_TRUE(delete_only_entry(t.b));
    EXPECT_TRUE(td_e2e::poll_until([&] { return big_blobs(t.b) == 0; }, 30s)) << "B still holds the blob";
    EXPECT_EQ(big_blobs(t.a), 1);

    // Deleted on A too: the sent blob goes from A's store.
    ASSERT_TRUE(delete_only_entry(t.a));
    EXPECT_TRUE(td_e2e::poll_until([&] { return big_blobs(t.a) == 0; }, 30s)) << "A still holds the blob";
}

}  // namespace two_devices_blob_release_test

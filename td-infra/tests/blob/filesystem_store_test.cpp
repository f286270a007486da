/*
 * Tests the filesystem blob store against real temporary directories. One test covers round trips,
 * replacement, and empty and large blobs; the other covers what must be refused: missing files,
 * special files, oversized files, an unusable root and ids that are not plain names.
 */
#include "td_infra/blob/filesystem_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/run.hpp"
#include "td_test/temp_dir.hpp"

namespace blob_filesystem_store_test {

using td_infra::blob::filesystem_store::FilesystemBlobStore;
using td_infra_test::bytes;
using td_infra_test::run;

TEST(FilesystemBlobStore, PutGetReplace) {
    td_test::TempDir tmp;
    // The nested directories do not exist yet, so the first put has to create them.
    FilesystemBlobStore store(tmp / "data/vault/blobs");
    auto put = run(store.put(td_core::BlobId("b1"), td_core::share_bytes(bytes("first content"))));
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(put->path, tmp / "data/vault/blobs/b1");
    EXPECT_FALSE(put->stored_size);
    EXPECT_EQ(td_test::file_mode(tmp / "data/vault/blobs"), 0700u);
    EXPECT_EQ(td_test::read_file(put->path), "first content");

    // The replacement is shorter than the first content, so leftover bytes from the old blob would
    // show in the comparison.
    ASSERT_TRUE(run(store.put(td_core::BlobId("b1"), td_core::share_bytes(bytes("short")))));
    EXPECT_EQ(*run(store.get(td_core::BlobId("b1"))), bytes("short"));

    // An empty blob must read back as present with no bytes, not as missing.
    ASSERT_TRUE(run(store.put(td_core::BlobId("empty"), {})));
    auto empty = run(store.get(td_core::BlobId("empty")));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Larger than the first read buffer.
    std::vector<std::uint8_t> big(200000);
    // The pattern repeats every 256 bytes, so a chunk lost or shifted by some other distance
    // breaks the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_TRUE(run(store.put(td_core::BlobId("big"), td_core::share_bytes(big))));
    EXPECT_EQ(*run(store.get(td_core::BlobId("big"))), big);
}

TEST(FilesystemBlobStore, Failures) {
    td_test::TempDir tmp;
    FilesystemBlobStore store(tmp / "blobs");
    auto missing = run(store.get(td_core::BlobId("nope")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to open blob file");
    // The message is generic, so the underlying reason has to survive in the cause chain.
    EXPECT_FALSE(missing.error().causes().empty());

    // Only a regular file within the cap is read: a FIFO would block, a link may point anywhere.
    ASSERT_TRUE(run(store.put(td_core::BlobId("seven"), td_core::share_bytes(bytes("1234567")))));
    ASSERT_EQ(::mkfifo((tmp / "blobs" / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(tmp / "blobs" / "seven", tmp / "blobs" / "link");
    // A second store over the same directory with a cap of 6, which the 7 bytes of "seven" exceed
    // by one. The uncapped store wrote that file without trouble.
    FilesystemBlobStore capped(tmp / "blobs", 6);
    for (const char* id : {"fifo", "link", "seven"}) {
        auto r = run(capped.get(td_core::BlobId(id)));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message(), "Failed to open blob file");
    }

    td_test::write_file(tmp / "file", "x");
    // The root is a regular file, so put cannot make a directory there and fails before writing a
    // blob.
    FilesystemBlobStore on_file(tmp / "file");
    auto put = run(on_file.put(td_core::BlobId("a"), td_core::share_bytes(bytes("x"))));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "Failed to create blob directory");

    // Ids never leave the directory.
    for (const char* id : {"", ".", "..", "../escape", "a/b"}) {
        auto r = run(store.put(td_core::BlobId(id), td_core::share_bytes(bytes("x"))));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message(), "Invalid blob id");
        // Reads must refuse the same ids as writes.
        EXPECT_FALSE(run(store.get(td_core::BlobId(id))));
    }
    // Joined to the blobs directory, "../escape" would land exactly here.
    EXPECT_FALSE(std::filesystem::exists(tmp / "escape"));
}

}  // namespace blob_filesystem_store_test

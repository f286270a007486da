/*
 * Runs a blob store on a temporary directory and checks both its answers and the files it leaves
 * on disk. Blobs enter as bytes in memory, as an imported file or as a download appended piece by
 * piece, and are then read, exported, observed or collected. The tests share a fixture that opens
 * a fresh store without periodic collection, so blobs without a tag stay until a test calls gc
 * itself. Several tests look into the store's data, partial and tmp directories, because a failed
 * or repeated operation must leave nothing extra there. Where a store is opened again on the same
 * directory, the old one is released first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "blob_test_data.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/blobs/store.hpp"

namespace tests_store_test {

using namespace tdlib::blobs;
namespace fsys = std::filesystem;
using td_test::run;
using blobs_test::pattern;

namespace {

// Takes the length from the view, so "hello" gives five bytes with no terminating zero.
std::shared_ptr<const Bytes> bytes_of(std::string_view s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }


// Counts directory entries of any kind, without "." and "..". A missing directory throws and so
// fails the test.
std::size_t files_in(const fsys::path& dir) {
    return static_cast<std::size_t>(std::distance(fsys::directory_iterator(dir), fsys::directory_iterator()));
}

class BlobStore : public ::testing::Test {
protected:
    // The store gets a subdirectory of its own, which leaves the rest of the temporary directory
    // to source files and export targets.
    BlobStore() { store = Store::open(dir.path() / "blobs", {.gc_interval = std::chrono::milliseconds(0)}).value(); }
    // Declared before the store, so the store is closed before its directory is removed.
    td_test::TempDir dir;
    std::shared_ptr<Store> store;
};

}  // namespace

TEST_F(BlobStore, SameBytesOneBlobAndTagsNameIt) {
    auto a = run(store->add_bytes(bytes_of("hello"), "entry:1")).value();
    auto b = run(store->add_bytes(bytes_of("hello"), "entry:2")).value();
    // The tag is no part of the result: two adds under different tags give equal values, and the
    // data directory below holds one file.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash, hash_of(Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(a.hash.to_hex(), "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f");  // b3sum of "hello"
    EXPECT_EQ(files_in(store->dir() / "data"), 1u);
    EXPECT_EQ(td_test::read_file(store->dir() / "data" / a.hash.to_hex()), "hello");

    // Setting a tag again moves it.
    auto c = run(store->add_bytes(bytes_of("other"), "entry:1")).value();
    auto tags = run(store->list_tags()).value();
    // Three adds but two tags, since "entry:1" was used twice. They are listed in name order.
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0], (TagEntry{"entry:1", c}));
    EXPECT_EQ(tags[1], (TagEntry{"entry:2", a}));
    // From here no tag names the first blob. Its file stays until a collection runs, so its mode
    // can still be checked below.
    ASSERT_TRUE(run(store->set_tag("entry:2", c)));
    EXPECT_EQ(run(store->list_tags()).value()[1].value, c);

    // Private files and directories whatever the umask.
    EXPECT_EQ(td_test::file_mode(store->dir()), 0700u);
    EXPECT_EQ(td_test::file_mode(store->dir() / "data"), 0700u);
    EXPECT_EQ(td_test::file_mode(store->dir() / "blobs.db"), 0600u);
    EXPECT_EQ(td_test::file_mode(store->dir() / "data" / a.hash.to_hex()), 0600u);
}

TEST_F(BlobStore, TagRangesDeleteExactlyWhatTheyCover) {
    const Hash h = run(store->add_bytes(bytes_of("x"))).value().hash;
    // Names on both sides of the range's edges: "auto" sorts before "auto-", "auto." is the first
    // name after the prefix, and "e10" begins with "e1".
    for (const char* name : {"auto-1", "auto-2", "auto.", "autp", "auto", "td-clipboard-entry:e1", "td-clipboard-entry:e10"})
        ASSERT_TRUE(run(store->set_tag(name, {h, BlobFormat::Raw})));
    // The end is the prefix with its last byte raised by one: '-' is 0x2D and '.' is 0x2E, so the
    // range is ["auto-", "auto.") and "auto." itself stays.
    auto [from, to] = prefix_range("auto-");
    EXPECT_EQ(run(store->delete_tags(from, to)), 2u);
    // One exact name: [name, name + "\0").
    EXPECT_EQ(run(store->delete_tags("td-clipboard-entry:e1", std::string("td-clipboard-entry:e1") + '\0')), 1u);
    // Deleting an empty range succeeds with a count of 0; it is not an error.
    EXPECT_EQ(run(store->delete_tags("td-clipboard-entry:e1", std::string("td-clipboard-entry:e1") + '\0')), 0u);
    std::vector<std::string> left;
    const auto tags = run(store->list_tags()).value();
    for (const auto& t : tags) left.push_back(t.name);
    EXPECT_EQ(left, (std::vector<std::string>{"auto", "auto.", "autp", "td-clipboard-entry:e10"}));
    // 0xFF cannot be raised, so it is dropped and the byte before it goes up instead: "a\xFF" ends
    // at "b".
    EXPECT_EQ(prefix_range("a\xFF").second, "b");
}

TEST_F(BlobStore, GarbageCollectionKeepsTaggedAndTemporarilyTaggedBlobs) {
    const auto tagged = run(store->add_bytes(bytes_of("tagged"), "keep")).value();
    const auto temp = run(store->add_bytes(bytes_of("temp"))).value();
    // Added without a tag, so it needs protection from elsewhere to survive a collection.
    const auto loose = run(store->add_bytes(bytes_of("loose"))).value();
    // A hash sequence protects what it lists.
    Bytes seq(loose.hash.bytes.begin(), loose.hash.bytes.end());
    // The content of this blob is the 32 bytes of the loose blob's hash. It has no tag of its own
    // either.
    const auto listed_by = run(store->add_bytes(std::make_shared<const Bytes>(seq))).value();
    {
        TempTag hold = store->temp_tag(temp);
        // The HashSeq format matters: it makes the collection read the blob as a list and keep the
        // loose blob as well.
        TempTag seq_hold = store->temp_tag({listed_by.hash, BlobFormat::HashSeq});
        auto stats = run(store->gc()).value();
        EXPECT_EQ(stats.blobs_removed, 0u);
        TempTag moved = std::move(seq_hold);  // protection moves with the handle
    }
    auto stats = run(store->gc()).value();
    // With both handles gone only the blob tagged "keep" is left. The others are 4 bytes of
    // "temp", 5 of "loose" and the 32-byte list.
    EXPECT_EQ(stats.blobs_removed, 3u);
    EXPECT_EQ(stats.bytes_removed, 4u + 5u + 32u);
    EXPECT_TRUE(run(store->has(tagged.hash)).value());
    EXPECT_FALSE(run(store->has(temp.hash)).value());
    EXPECT_FALSE(run(store->has(loose.hash)).value());
    EXPECT_EQ(files_in(store->dir() / "data"), 1u);
}

TEST_F(BlobStore, PeriodicCollectionRunsOnItsInterval) {
    // Without the reset the second store would be opened while the first still had the directory,
    // as the assignment releases the old one last.
    store.reset();
    store = Store::open(dir.path() / "blobs", {.gc_interval = std::chrono::milliseconds(10)}).value();
    // Held before the blob exists, so no collection can come in between.
    TempTag hold = store->temp_tag({hash_of(Bytes{'k', 'e', 'p', 't'}), BlobFormat::Raw});
    const auto kept = run(store->add_bytes(bytes_of("kept"))).value();
    const auto gone = run(store->add_bytes(bytes_of("gone"))).value();
    // Polls up to 500 times with 10 ms between, about five seconds, so a slow machine does not
    // fail the test and a fast one does not wait.
    for (int i = 0; i < 500 && run(store->has(gone.hash)).value(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(run(store->has(gone.hash)).value());
    // Checked after the other blob has vanished, which proves that a collection took place while
    // the handle was held.
    EXPECT_TRUE(run(store->has(kept.hash)).value());
}

TEST_F(BlobStore, ObserveTellsUnknownPartialCompleteAndEmptyApart) {
    const Bytes data = pattern(5000);
    const Hash h = hash_of(data);
    EXPECT_EQ(run(store->observe(h)).value(), Bitfield{});

    {
        // The outer value is the store's success; the inner one is empty when the blob is already
        // complete, as checked further down.
        auto partial = run(store->begin_download(h, data.size())).value().value();
        // The handle goes out of scope without finish: the bytes stay for a resume and the hash is
        // free for another download.
        ASSERT_TRUE(run(partial.append(std::make_shared<const Bytes>(data.begin(), data.begin() + 2100))));
    }
    Bitfield half = run(store->observe(h)).value();
    // Chunks are 1024 bytes and the end is exclusive: 2100 bytes fill chunks 0 and 1 (2048 bytes),
    // and the 52 bytes of chunk 2 do not count.
    EXPECT_EQ(half, (Bitfield{5000, {ChunkRange{0, 2}}}));
    EXPECT_FALSE(half.is_complete());
    // The resume offset counts bytes, not whole chunks, so it is 2100 and not 2048.
    EXPECT_EQ(run(store->resume_offset(h)), 2100u);

    {
        // Resumed, every byte there but not yet checked: still not complete.
        auto partial = run(store->begin_download(h, data.size())).value().value();
        EXPECT_EQ(partial.offset(), 2100u);
        // Appends the remaining 2900 bytes, from the offset just checked; the handle continues
        // where the file ends.
        ASSERT_TRUE(run(partial.append(std::make_shared<const Bytes>(data.begin() + 2100, data.end()))));
        EXPECT_FALSE(run(store->observe(h)).value().is_complete());
        ASSERT_TRUE(run(partial.finish()));
    }
    // A complete blob has one range with no upper end.
    EXPECT_EQ(run(store->observe(h)).value(), (Bitfield{5000, {ChunkRange{0, std::nullopt}}}));
    EXPECT_TRUE(run(store->has(h)).value());
    EXPECT_FALSE(run(store->begin_download(h, data.size())).value().has_value());  // nothing left to fetch

    // An empty blob is complete with size 0 and an open range, which tells it apart from the
    // default Bitfield of an unknown hash.
    const auto empty = run(store->add_bytes(std::make_shared<const Bytes>())).value();
    Bitfield e = run(store->observe(empty.hash)).value();
    EXPECT_EQ(e, (Bitfield{0, {ChunkRange{0, std::nullopt}}}));
    EXPECT_TRUE(e.is_complete());
    EXPECT_EQ(run(store->read_all(empty.hash)).value(), Bytes{});
}

TEST_F(BlobStore, DownloadsAreCheckedAndExclusive) {
    const Bytes data = pattern(3000);
    const Hash h = hash_of(data);
    {
        auto partial = run(store->begin_download(h, data.size())).value().value();
        // The first handle is still alive, so a second download of the same hash is turned away.
        auto again = run(store->begin_download(h, data.size()));
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, StoreError::Kind::Busy);
        Bytes wrong = data;
        // One bit of the last byte: the length is right, so the append succeeds and finish has to
        // find the difference.
        wrong[2999] ^= 1;
        ASSERT_TRUE(run(partial.append(std::make_shared<const Bytes>(wrong))));
        // One byte past the 3000 announced is refused at the append, before hashing comes into it.
        EXPECT_EQ(run(partial.append(std::make_shared<const Bytes>(1, 0))).error().kind, StoreError::Kind::InvalidInput);
        auto fin = run(partial.finish());
        ASSERT_FALSE(fin.has_value());
        EXPECT_EQ(fin.error().kind, StoreError::Kind::HashMismatch);
    }
    // Nothing of the lie is kept.
    EXPECT_EQ(run(store->observe(h)).value(), Bitfield{});
    EXPECT_EQ(run(store->resume_offset(h)), 0u);
    // The failed finish also removes the partial file, so the next download starts from nothing.
    EXPECT_EQ(files_in(store->dir() / "partial"), 0u);
    EXPECT_EQ(run(store->read_all(h)).error().kind, StoreError::Kind::NotFound);

    // A partial download announced with another size starts over.
    {
        auto partial = run(store->begin_download(h, 10)).value().value();
        // Leaves five bytes behind under a size of 10. The download below announces 3000, so these
        // five are not continued and its offset is 0.
        ASSERT_TRUE(run(partial.append(std::make_shared<const Bytes>(5, 7))));
    }
    auto partial = run(store->begin_download(h, data.size())).value().value();
    EXPECT_EQ(partial.offset(), 0u);
}

TEST_F(BlobStore, ImportStreamsARegularFileAndRefusesOthers) {
    // The 17 extra bytes make the last read of a file copied in blocks a short one.
    const Bytes data = pattern(3 * 1024 * 1024 + 17);
    const fsys::path src = dir.path() / "src.bin";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // import opens it.
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    auto imported = run(store->import_path(src, ImportMode::Copy, "file")).value();
    EXPECT_EQ(imported.hash, hash_of(data));
    EXPECT_EQ(run(store->read_all(imported.hash)).value(), data);
    EXPECT_EQ(run(store->list_tags()).value().at(0), (TagEntry{"file", imported}));
    EXPECT_TRUE(fsys::exists(src));  // the caller's file stays

    // The link points to a file that was just imported without trouble, so it is the link itself
    // that is refused.
    fsys::create_symlink(src, dir.path() / "link");
    EXPECT_EQ(run(store->import_path(dir.path() / "link", ImportMode::Copy)).error().kind, StoreError::Kind::Io);
    EXPECT_EQ(run(store->import_path(dir.path(), ImportMode::Copy)).error().kind, StoreError::Kind::InvalidInput);
    EXPECT_EQ(run(store->import_path(dir.path() / "missing", ImportMode::Copy)).error().kind, StoreError::Kind::Io);
    // Neither the successful import nor the three refused ones leave a temporary file.
    EXPECT_EQ(files_in(store->dir() / "tmp"), 0u);
}

TEST_F(BlobStore, ExportWritesASeparateFileWholeOrNotAtAll) {
    const auto blob = run(store->add_bytes(bytes_of("exported bytes"))).value();
    for (auto mode : {ExportMode::Copy, ExportMode::TryReference}) {
        const fsys::path target = dir.path() / (mode == ExportMode::Copy ? "copy.txt" : "ref.txt");
        // The result is the number of bytes written, 14 for this text.
        EXPECT_EQ(run(store->export_blob(blob.hash, target, {mode})), 14u);
        EXPECT_EQ(td_test::read_file(target), "exported bytes");
        struct stat a {}, b {};
        ::stat(target.c_str(), &a);
        ::stat((store->dir() / "data" / blob.hash.to_hex()).c_str(), &b);
        // Different inodes and a link count of 1 show that the target is no hard link, so writing
        // to an exported file cannot change the stored blob.
        EXPECT_NE(a.st_ino, b.st_ino);
        EXPECT_EQ(b.st_nlink, 1u);
    }
    // Replacing is the default; an exclusive export refuses an existing file or link.
    EXPECT_TRUE(run(store->export_blob(blob.hash, dir.path() / "copy.txt", {})));
    // The second option asks for an exclusive export: the same call without it has just replaced
    // this file.
    EXPECT_FALSE(run(store->export_blob(blob.hash, dir.path() / "copy.txt", {ExportMode::Copy, true})));
    fsys::create_symlink(dir.path() / "elsewhere", dir.path() / "trap");
    EXPECT_FALSE(run(store->export_blob(blob.hash, dir.path() / "trap", {ExportMode::Copy, true})));
    // The link dangles, so a export that followed it would have created this file.
    EXPECT_FALSE(fsys::exists(dir.path() / "elsewhere"));
    EXPECT_TRUE(run(store->export_blob(blob.hash, dir.path() / "new.txt", {ExportMode::Copy, true})));
    // A name as long as a file system takes still has room for its temporary.
    const std::string longest = std::string(251, 'l') + ".txt";
    // 251 + 4 is 255 bytes, the usual limit for one name, so a temporary named after the target
    // plus a suffix would not fit.
    EXPECT_TRUE(run(store->export_blob(blob.hash, dir.path() / longest, {ExportMode::Copy, true})));
    EXPECT_EQ(td_test::read_file(dir.path() / longest), "exported bytes");
    EXPECT_EQ(run(store->export_blob(hash_of(Bytes{1}), dir.path() / "none", {})).error().kind, StoreError::Kind::NotFound);
    // No temporaries left behind.
    std::size_t hidden = 0;
    // Exports were written straight into this directory, so their temporaries would show up here.
    for (const auto& e : fsys::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with(".")) ++hidden;
    EXPECT_EQ(hidden, 0u);
}

TEST_F(BlobStore, ReopeningKeepsTheIndexAndDropsUnknownFiles) {
    const auto blob = run(store->add_bytes(bytes_of("persisted"), "t")).value();
    const fsys::path root = store->dir();
    // Closed first, so the two files planted below are there when the next open looks at the
    // directory.
    store.reset();
    std::ofstream(root / "tmp" / "leftover") << "x";
    // Has the form of a blob's name, 64 hex digits, but no entry in the index, which decides what
    // stays.
    std::ofstream(root / "data" / std::string(64, 'a')) << "unrecorded";
    store = Store::open(root, {.gc_interval = std::chrono::milliseconds(0)}).value();
    EXPECT_EQ(run(store->read_all(blob.hash)).value(), (Bytes{'p', 'e', 'r', 's', 'i', 's', 't', 'e', 'd'}));
    EXPECT_EQ(run(store->list_tags()).value().size(), 1u);
    EXPECT_EQ(files_in(root / "tmp"), 0u);
    EXPECT_EQ(files_in(root / "data"), 1u);
}

TEST(BlobStoreOpen, FailsWhereNoDirectoryCanBeMade) {
    td_test::TempDir dir;
    td_test::write_file(dir.path() / "file", "x");
    // The parent is a regular file, so creating the directory fails whatever rights the test runs
    // with.
    auto r = Store::open(dir.path() / "file" / "blobs");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Kind::Io);
}

// A blob file replaced behind the store's back is refused at once: no wait on a FIFO, no link
// followed, no more bytes than the index records.
TEST_F(BlobStore, ReadingABlobFileReplacedByAnotherKindFailsAtOnce) {
    const auto blob = run(store->add_bytes(bytes_of("kept bytes"))).value();
    const fsys::path file = store->dir() / "data" / blob.hash.to_hex();
    const fsys::path elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "kept bytes";
    // Opening a FIFO without a writer would block. The link leads to the very same bytes, so
    // content alone would not reveal it. The longer file begins with the right 10 bytes.
    const std::function<void()> replacements[] = {
        [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
        [&] { fsys::create_symlink(elsewhere, file); },
        [&] { std::ofstream(file) << "kept bytes and more"; },
    };
    for (const auto& replace : replacements) {
        // Removes the name itself and not what a link points to, so the file elsewhere survives.
        // The index still lists the blob.
        fsys::remove(file);
        replace();
        auto read = run(store->read_all(blob.hash));
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, StoreError::Kind::Io) << read.error().message;
    }
}

}  // namespace tests_store_test

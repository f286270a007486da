/*
 * Drives the spool manager against real temporary directories and checks its byte bound, its
 * replacement of whole files, its name checks, its eviction order and its listing. Each test
 * builds its own directory and manager, writes through write_blocking, then compares the returned
 * result with what is on disk. Where age matters, the test sets modification times after the
 * writes, because eviction and listing both follow those times.
 */
#include "td_infra/clipboard/spool_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "td_test/temp_dir.hpp"

namespace clipboard_spool_manager_test {

namespace {

using td_core::RepresentationId;
using td_infra::clipboard::spool_manager::SpoolManager;
namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 'x') { return std::vector<std::uint8_t>(n, v); }

// Sets access and modification time to the same whole second, so that order does not depend on how
// fast the writes ran. A failed ASSERT_EQ ends only this helper; the calling test carries on.
void set_mtime_s(const fs::path& p, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Keeps the manager's own order, so comparing with a vector checks order as well as membership.
std::vector<std::string> listed(const SpoolManager& m) {
    std::vector<std::string> out;
    const auto entries = m.list_entries_blocking().value();
    for (const auto& e : entries) out.push_back(e.representation_id.str());
    return out;
}

TEST(SpoolManager, RefusesOversizedEntriesBeforeTouchingTheDisk) {
    td_test::TempDir dir;
    SpoolManager m(dir.path(), 10);
    // The bound is inclusive: 10 bytes fit a max_bytes of 10, and 11 do not.
    ASSERT_TRUE(m.write_blocking(RepresentationId("exact"), bytes(10)));
    auto r = m.write_blocking(RepresentationId("big"), bytes(11));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Spool entry size 11 bytes exceeds max_bytes 10");
    EXPECT_FALSE(fs::exists(dir / "big"));
    // The refused write evicted nothing either, although the spool was already full.
    EXPECT_EQ(listed(m), std::vector<std::string>{"exact"});
}

TEST(SpoolManager, WritesPrivateFilesWholeAndReplacesOnRewrite) {
    td_test::TempDir dir;
    SpoolManager m(dir.path(), 1000);
    ASSERT_TRUE(m.write_blocking(RepresentationId("r1"), bytes(5, 'a')));
    // The second content is shorter on purpose: overwriting the first in place would leave
    // "bbbaa".
    auto r = m.write_blocking(RepresentationId("r1"), bytes(3, 'b'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entry.size_bytes, 3u);
    EXPECT_EQ(td_test::read_file(dir / "r1"), "bbb");
    EXPECT_EQ(td_test::file_mode(dir / "r1"), 0600u);
    EXPECT_EQ(listed(m), std::vector<std::string>{"r1"});
    // Nothing is left behind in the temporaries' directory.
    EXPECT_TRUE(fs::is_empty(dir / ".tmp"));

    // A missing entry is not an error: reading it gives a successful nullopt, and deleting it
    // succeeds.
    EXPECT_EQ(m.read_blocking(RepresentationId("r1")).value(), std::optional(bytes(3, 'b')));
    EXPECT_EQ(m.read_blocking(RepresentationId("none")).value(), std::nullopt);
    EXPECT_TRUE(m.delete_blocking(RepresentationId("none")));
    EXPECT_TRUE(m.delete_blocking(RepresentationId("r1")));
    EXPECT_FALSE(fs::exists(dir / "r1"));
}

TEST(SpoolManager, RefusesNamesThatLeaveOrHideInTheSpool) {
    td_test::TempDir dir;
    // The spool sits one level down, so a write that followed "../escape" would land where the
    // last check looks.
    fs::create_directory(dir / "spool");
    SpoolManager m(dir / "spool", 1000);
    for (const char* name : {"../escape", "a/b", ".hidden", ".."}) {
        EXPECT_FALSE(m.write_blocking(RepresentationId(name), bytes(1))) << name;
    }
    EXPECT_FALSE(m.write_blocking(RepresentationId(""), bytes(1)));
    EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST(SpoolManager, EvictsOldestFirstAndNeverTheNewFile) {
    td_test::TempDir dir;
    SpoolManager m(dir.path(), 10);
    ASSERT_TRUE(m.write_blocking(RepresentationId("r1"), bytes(4)));
    ASSERT_TRUE(m.write_blocking(RepresentationId("r2"), bytes(4)));
    // Both times are set before r3 arrives. Dropping r1 brings 12 bytes down to 8, so r2 may stay.
    set_mtime_s(dir / "r1", 1000);
    set_mtime_s(dir / "r2", 2000);
    auto r = m.write_blocking(RepresentationId("r3"), bytes(4));  // 12 > 10: r1 goes
    ASSERT_TRUE(r);
    EXPECT_EQ(r->evicted, std::vector<RepresentationId>{RepresentationId("r1")});
    EXPECT_EQ(listed(m), (std::vector<std::string>{"r2", "r3"}));

    // r2, r3 and r4 would make 18 bytes; dropping one still leaves 14, so both older files go.
    r = m.write_blocking(RepresentationId("r4"), bytes(10));  // needs everything else gone
    ASSERT_TRUE(r);
    EXPECT_EQ(r->evicted.size(), 2u);
    EXPECT_EQ(listed(m), std::vector<std::string>{"r4"});
}

TEST(SpoolManager, WhenTheNewFileIsOldestTheNextOneIsEvicted) {
    td_test::TempDir dir;
    SpoolManager m(dir.path(), 10);
    ASSERT_TRUE(m.write_blocking(RepresentationId("a"), bytes(4)));
    ASSERT_TRUE(m.write_blocking(RepresentationId("b"), bytes(4)));
    // An hour ahead makes a and b newer than c, which gets its time when it is written. By age
    // alone c would be evicted first, so this shows that the file just written is passed over and
    // a goes instead.
    const auto future = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    set_mtime_s(dir / "a", future);
    set_mtime_s(dir / "b", future + 1);
    auto r = m.write_blocking(RepresentationId("c"), bytes(4));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->evicted, std::vector<RepresentationId>{RepresentationId("a")});

    // Alone and at the bound: nothing to evict.
    td_test::TempDir solo;
    SpoolManager s(solo.path(), 10);
    r = s.write_blocking(RepresentationId("only"), bytes(10));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->evicted.empty());
}

TEST(SpoolManager, ListsOnlyRegularUtf8FilesOldestFirstTiesById) {
    td_test::TempDir dir;
    SpoolManager m(dir.path(), 1000);
    for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(m.write_blocking(RepresentationId(id), bytes(1)));
    // a and b tie at 500 although b was written first, so the id decides between them.
    set_mtime_s(dir / "a", 500);
    set_mtime_s(dir / "b", 500);
    set_mtime_s(dir / "c", 100);
    fs::create_directory(dir / "subdir");
    fs::create_symlink(dir / "a", dir / "link");
    td_test::write_file(dir / std::string("bad\xff"), "zzzzzzzz");
    auto entries = m.list_entries_blocking().value();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].representation_id.str(), "c");
    EXPECT_EQ(entries[0].modified_ms, 100'000);
    EXPECT_EQ(entries[1].representation_id.str(), "a");
    EXPECT_EQ(entries[2].representation_id.str(), "b");

    // What is not listed is not counted against the bound either.
    SpoolManager tight(dir.path(), 4);
    // The listed files a, b and c hold 3 bytes, and d makes 4, exactly the bound. Counting the 8
    // bytes of the badly named file would give 12 and force an eviction.
    auto r = tight.write_blocking(RepresentationId("d"), bytes(1));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->evicted.empty());
    EXPECT_TRUE(fs::exists(dir / std::string("bad\xff")));
}

}  // namespace

}  // namespace clipboard_spool_manager_test

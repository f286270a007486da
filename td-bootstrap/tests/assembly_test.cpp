/*
 * Runs three start-up steps against temporary directories: obtaining the device identity, purging
 * blob files of the earlier format and preparing the spool directory. The tests lay out files,
 * call the step, then check its result or log together with what is left on disk. Identity and
 * purge are also called a second time, because their contract is about repetition: the stored
 * identifier or the sentinel left by the first call decides what the next one does. The file
 * system is the one link between such calls, so each test, and each row of the identity table,
 * gets a directory of its own.
 */
#include "td_bootstrap/assembly.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"

namespace tests_assembly_test {

namespace fs = std::filesystem;
using namespace td_bootstrap::assembly;

namespace {
// Matches the whole string, so surrounding white space or a final newline fails too. The third
// group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant); upper case
// is refused, as new identities are written in lower case.
bool is_v4(const std::string& s) {
    return std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}
}  // namespace

TEST(DeviceIdentity, CreatesOnceAndThenReadsTheStoredText) {
    td_test::TempDir dir;
    // Neither "data" nor "vault" exists yet, so the first call also has to create the missing
    // parents.
    const auto vault = dir / "data" / "vault";
    auto first = load_or_create_device_id(vault);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(is_v4(*first)) << *first;
    EXPECT_EQ(td_test::read_file(vault / "device_id.txt"), *first);
    // A leftover temporary would mean that the write was not carried through to its final name.
    EXPECT_FALSE(fs::exists(vault / "device_id.txt.tmp"));
    auto again = load_or_create_device_id(vault);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
}

TEST(DeviceIdentity, StoredContentTable) {
    struct Case {
        const char* content;
        std::optional<std::string> id;  // nullopt: a new identity
        bool fails;
    };
    // Accepted text comes back trimmed but otherwise as written: upper case, the form without
    // hyphens, braces and the "urn:uuid:" prefix are kept, not normalised. Blank content counts as
    // no identity and gets a new one, while other text that is no UUID is an error, even when just
    // one digit is missing.
    const Case cases[] = {
        {"6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f\n", "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f", false},
        {"  6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F \r\n", "6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F", false},
        {"6f1c2d3e4a5b4c6d8e9f0a1b2c3d4e5f", "6f1c2d3e4a5b4c6d8e9f0a1b2c3d4e5f", false},
        {"{6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f}", "{6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f}", false},
        {"urn:uuid:6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "urn:uuid:6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f", false},
        {"", std::nullopt, false},
        {" \n\t", std::nullopt, false},
        {"not-a-uuid", std::nullopt, true},
        {"6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5", std::nullopt, true},
        {"\xff\xfe", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        td_test::TempDir dir;
        const auto file = dir / "device_id.txt";
        td_test::write_file(file, c.content);
        auto id = load_or_create_device_id(dir.path());
        if (c.fails) {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error().kind, td_bootstrap::BootstrapInitError::Kind::SettingsInit);
            EXPECT_NE(id.error().to_string().find("Failed to create device identity: "), std::string::npos);
            EXPECT_NE(id.error().to_string().find(file.string()), std::string::npos);
            EXPECT_EQ(td_test::read_file(file), c.content);  // left untouched
        } else if (c.id) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(*id, *c.id);
            // Trimming applies to the returned value alone; the file keeps its spaces and line
            // end.
            EXPECT_EQ(td_test::read_file(file), c.content);
        } else {
            ASSERT_TRUE(id.has_value());
            EXPECT_TRUE(is_v4(*id));
            // The blank file has been replaced by the new identity, so the next start reads the
            // same one.
            EXPECT_EQ(td_test::read_file(file), *id);
        }
    }
    td_test::TempDir dir;
    td_test::write_file(dir / "device_id.txt", "garbage");
    // Pins the full text once: the kind's prefix, the failed step, the reason and the path.
    EXPECT_EQ(load_or_create_device_id(dir.path()).error().to_string(),
              "Settings repository initialization failed: Failed to create device identity: invalid device_id UUID in file: " +
                  (dir / "device_id.txt").string());
}

// Only files named as the store names blob files (a blob id) and not starting "TDBL" are of the
// earlier format; a switch's copies, temporaries and anything unknown stay.
TEST(BlobPurge, DeletesOnlyOldFormatBlobFilesOnceThenLeavesASentinel) {
    td_test::TempDir dir;
    const auto blobs = dir / "blobs";
    fs::create_directories(blobs / "sub");
    const std::string current = "0b9e3f52-7a9c-4f0e-9a35-2d1f6c1e8a01", old = "4c7d9a10-5b2e-4d8f-8e61-0f3a2b9c7d42",
                      empty = "9f1e2d3c-4b5a-4698-8776-5a4b3c2d1e0f", short_one = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
    td_test::write_file(blobs / current, "TDBL rest of a blob");
    td_test::write_file(blobs / old, "XXXX old format");
    // A file too short to hold the four-byte header cannot match it, so the empty file and the one
    // with "TDB" count as the earlier format.
    td_test::write_file(blobs / empty, "");
    td_test::write_file(blobs / short_one, "TDB");
    // None of these begins with "TDBL", so it is the name alone that saves them. The last is the
    // current blob's identifier in upper case, which is not how the store spells a blob name.
    const std::vector<std::string> kept_names = {current + ".switch-copy", old + ".tmp", "notes.txt",
                                                 "0B9E3F52-7A9C-4F0E-9A35-2D1F6C1E8A01"};
    for (const auto& name : kept_names) td_test::write_file(blobs / name, R"({"version":"V1"})");
    // The link has a valid blob name and points at a file that is purged, so following it would
    // make it look like an old blob.
    fs::create_symlink(blobs / old, blobs / "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f60");
    const auto log = td_test::logged_while([&] { purge_v2_blobs(dir.path()); });
    EXPECT_TRUE(fs::exists(blobs / current));
    EXPECT_FALSE(fs::exists(blobs / old));
    EXPECT_FALSE(fs::exists(blobs / empty));
    EXPECT_FALSE(fs::exists(blobs / short_one));
    for (const auto& name : kept_names) EXPECT_TRUE(fs::exists(blobs / name)) << name;
    // The link's target is gone by now and fs::exists follows links, so it would report false
    // here; is_symlink looks at the link itself.
    EXPECT_TRUE(fs::is_symlink(blobs / "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f60"));
    EXPECT_TRUE(fs::is_directory(blobs / "sub"));
    EXPECT_TRUE(fs::exists(blobs / ".v2_migrated"));
    // The three are the old, the empty and the short file.
    EXPECT_NE(log.find("Purged old blob files (V2 format migration) count=3"), std::string::npos) << log;

    // With the sentinel in place nothing is touched again.
    const std::string later = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
    td_test::write_file(blobs / later, "ZZZZ");
    purge_v2_blobs(dir.path());
    EXPECT_TRUE(fs::exists(blobs / later));
}

// The blob directory is made at start with its sentinel: files stored in it later (and a
// switch's copies of them) are never taken for the earlier format.
TEST(BlobPurge, MakesTheBlobDirectoryWithItsSentinel) {
    td_test::TempDir dir;
    purge_v2_blobs(dir.path());
    EXPECT_TRUE(fs::is_directory(dir / "blobs"));
    // Blob files are private to the user, so the directory must give group and others no access.
    EXPECT_EQ(td_test::file_mode(dir / "blobs"), 0700u);
    EXPECT_TRUE(fs::exists(dir / "blobs" / ".v2_migrated"));
    const std::string id = "4c7d9a10-5b2e-4d8f-8e61-0f3a2b9c7d42";
    // A valid blob name without the header is what a first purge deletes, so its survival below
    // rests on the sentinel.
    td_test::write_file(dir / "blobs" / id, "not yet TDBL");
    purge_v2_blobs(dir.path());
    EXPECT_TRUE(fs::exists(dir / "blobs" / id));
}

TEST(SpoolDir, CreatedPrivateAndRejectedWhenAFile) {
    td_test::TempDir dir;
    const auto spool = dir / "cache" / "spool";
    // The directory exists beforehand with wider permissions, so the mode must be tightened on an
    // existing directory and not just set on creation.
    fs::create_directories(spool);
    ::chmod(spool.c_str(), 0755);
    auto r = ensure_spool_dir(spool);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, spool);
    EXPECT_EQ(td_test::file_mode(spool), 0700u);

    td_test::write_file(dir / "file", "x");
    auto f = ensure_spool_dir(dir / "file");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().to_string(),
              "Blob storage initialization failed: Failed to create spool: Spool path is not a directory: " + (dir / "file").string());
}

}  // namespace tests_assembly_test

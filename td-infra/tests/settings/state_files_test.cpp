/*
 * Pins down the on-disk format and the read rules of three small JSON state files: the setup
 * status, the upgrade cursor and the migration phase. The tests open a store on a path in a
 * temporary directory, then either put raw bytes there and check what the store makes of them, or
 * save a value and compare the file byte for byte. The `_now` methods return their result
 * directly, so no runtime is needed. Expected bytes and many messages are spelled out in full, so
 * a change in member order, indentation, error position or wording fails here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "td_infra/app_version_state.hpp"
#include "td_infra/migration_state.hpp"
#include "td_infra/setup_status.hpp"
#include "td_test/temp_dir.hpp"

namespace settings_state_files_test {

namespace {

using td_core::AppVersionCursorError;
using td_core::MigrationPhase;
using td_core::MigrationStateError;
using td_core::SetupStatus;
using td_infra::app_version_state::FileUpgradeCursorStore;
using td_infra::migration_state::FileMigrationStateStore;
using td_infra::setup_status::FileSetupStatusRepository;

// A profile that was never set up is no error. The first read happens while even the parent
// directory is missing; the later ones find a file of zero bytes and one of blanks only. All three
// give the default status, so a caller can't tell them apart.
TEST(SetupStatusFile, AbsentEmptyAndBlankReadAsNotSetUp) {
    td_test::TempDir dir;
    const auto path = dir / "vault" / ".setup_status";
    FileSetupStatusRepository repo(path);
    EXPECT_EQ(*repo.get_status_now(), SetupStatus{});
    std::filesystem::create_directory(dir / "vault");
    for (const char* text : {"", " \n\t\r\n "}) {
        td_test::write_file(path, text);
        auto s = repo.get_status_now();
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, SetupStatus{});
    }
}

// The file type has to be found out without waiting, because a plain open of a FIFO for reading
// blocks until a writer appears. A store that blocked would hang this test instead of failing it.
TEST(SetupStatusFile, AFifoAtThePathFailsAtOnce) {
    td_test::TempDir dir;
    const auto path = dir / ".setup_status";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // no writer: a blocking read would never return
    auto s = FileSetupStatusRepository(path).get_status_now();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().to_string().find("not a regular file"), std::string::npos) << s.error().to_string();
}

TEST(SetupStatusFile, WritesTheExactBytesPrivatelyAndReadsThemBack) {
    td_test::TempDir dir;
    const auto path = dir / "vault" / ".setup_status";
    FileSetupStatusRepository repo(path);
    ASSERT_TRUE(repo.set_status_now(SetupStatus{}));  // creates the missing directory
    EXPECT_EQ(td_test::read_file(path), "{\n  \"has_completed\": false,\n  \"space_id\": null\n}");
    // File and directory modes are part of the contract: the owner alone may read the file or
    // enter the directory that the store created.
    EXPECT_EQ(td_test::file_mode(path), 0600u);
    EXPECT_EQ(td_test::file_mode(dir / "vault"), 0700u);
    EXPECT_EQ(*repo.get_status_now(), SetupStatus{});

    const SetupStatus done{true, "5f0c9f1e-space"};
    ASSERT_TRUE(repo.set_status_now(done));
    EXPECT_EQ(td_test::read_file(path), "{\n  \"has_completed\": true,\n  \"space_id\": \"5f0c9f1e-space\"\n}");
    EXPECT_EQ(*repo.get_status_now(), done);
    // The temporary sibling must be gone once a save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / "vault" / ".setup_status.tmp"));
}

// Parsing is strict about `has_completed` and lenient elsewhere: `space_id` may be absent, and
// unknown members are skipped even when repeated. Columns count from 1. In `{"space_id":"s"}` the
// missing field is reported at column 16, the closing brace; in the duplicate case column 23 is
// the opening quote of the second key; in the trailing case column 24 is the `x` after the blank.
TEST(SetupStatusFile, ReadRules) {
    td_test::TempDir dir;
    const auto path = dir / ".setup_status";
    FileSetupStatusRepository repo(path);
    struct Case {
        std::string text;
        std::optional<SetupStatus> status;  // none: fails with the message
        std::string message;
    } cases[] = {
        {R"({"has_completed":true})", SetupStatus{true, std::nullopt}, ""},
        {R"({"space_id":"s","has_completed":true,"extra":[1],"extra":2})", SetupStatus{true, "s"}, ""},
        {R"({"space_id":"s"})", std::nullopt, "Failed to parse setup status: missing field `has_completed` at line 1 column 16"},
        {R"({"has_completed":true,"has_completed":false})", std::nullopt,
         "Failed to parse setup status: duplicate field `has_completed` at line 1 column 23"},
        {R"({"has_completed":true} x)", std::nullopt, "Failed to parse setup status: trailing characters at line 1 column 24"},
    };
    for (const auto& c : cases) {
        td_test::write_file(path, c.text);
        auto r = repo.get_status_now();
        if (c.status) {
            // The streamed text is evaluated only when the assertion fails, so `r.error()` is not
            // touched while `r` holds a value.
            ASSERT_TRUE(r) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, *c.status) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // The file has to go first, since a directory can't be created over it. A path that is a
    // directory must give an error, not the default status that an absent file gives.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    auto r = repo.get_status_now();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Is a directory");
}

// Unlike the setup status, a cursor file that exists but is empty or blank is an error of kind
// `Corrupt`; only an absent file means that no version was seen yet. The version text itself is
// not checked, so "not a version" loads as it stands.
TEST(UpgradeCursorFile, LoadOutcomes) {
    td_test::TempDir dir;
    const auto path = dir / "upgrade-cursor.json";
    FileUpgradeCursorStore store(path);
    // The outer expected holds a value and the inner optional is empty: loading worked, and there
    // is nothing stored.
    EXPECT_EQ(*store.load_now(), std::nullopt);

    using Kind = AppVersionCursorError::Kind;
    // `want` has three outcomes in one type: an error, a success without a version, and a success
    // with one. Invalid UTF-8 counts as `Read`, not `Corrupt`, because it is found before the text
    // is parsed as JSON.
    struct Case {
        std::string text;
        std::expected<std::optional<std::string>, AppVersionCursorError> want;
    } cases[] = {
        {"", std::unexpected(AppVersionCursorError{Kind::Corrupt, path.string() + " is empty"})},
        {" \n", std::unexpected(AppVersionCursorError{Kind::Corrupt, path.string() + " is empty"})},
        {R"({"schema_version":2,"last_seen_version":"1.0.0"})",
         std::unexpected(AppVersionCursorError{Kind::Corrupt, path.string() + " has unsupported schema_version 2"})},
        {R"({"schema_version":1})",
         std::unexpected(AppVersionCursorError{
             Kind::Corrupt, "parse " + path.string() + ": missing field `last_seen_version` at line 1 column 20"})},
        {R"({"last_seen_version":"not a version","schema_version":1,"x":{}})", std::optional<std::string>("not a version")},
        {"{\"schema_version\":1,\"last_seen_version\":\"\xff\"}",
         std::unexpected(AppVersionCursorError{Kind::Read, "read " + path.string() + ": stream did not contain valid UTF-8"})},
    };
    for (const auto& c : cases) {
        td_test::write_file(path, c.text);
        // Compares the whole expected, so the error's kind and message must both match.
        EXPECT_EQ(store.load_now(), c.want) << c.text;
    }
    EXPECT_EQ((AppVersionCursorError{Kind::Corrupt, "x"}).to_string(), "app version cursor content is corrupt: x");
    EXPECT_EQ((AppVersionCursorError{Kind::Read, "x"}).to_string(), "read app version cursor failed: x");
    EXPECT_EQ((AppVersionCursorError{Kind::Write, "x"}).to_string(), "write app version cursor failed: x");
}

// A save writes the file anew from the version alone; nothing is merged from the old content.
TEST(UpgradeCursorFile, SaveWritesTheExactBytesAndDropsExtraMembers) {
    td_test::TempDir dir;
    const auto path = dir / "data" / "upgrade-cursor.json";
    FileUpgradeCursorStore store(path);
    ASSERT_TRUE(store.save_now("0.6.0"));
    EXPECT_EQ(td_test::read_file(path), "{\n  \"schema_version\": 1,\n  \"last_seen_version\": \"0.6.0\"\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "upgrade-cursor.json.tmp"));
    EXPECT_EQ(*store.load_now(), "0.6.0");

    td_test::write_file(path, R"({"schema_version":1,"last_seen_version":"0.6.0","note":"x"})");
    // Stands for a save that was cut short. The next save must cope with the stale temporary file
    // and leave none behind.
    td_test::write_file(dir / "data" / "upgrade-cursor.json.tmp", "leftover");
    ASSERT_TRUE(store.save_now("0.7.0"));
    EXPECT_EQ(td_test::read_file(path).find("note"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "upgrade-cursor.json.tmp"));
}

// Each phase is written over the one before it in the same file. The last case shrinks the content
// from a whole object to the four bytes `null`, so any remainder of the longer text would fail the
// exact comparison.
TEST(MigrationStateFile, WritesTheExactBytesForEachState) {
    td_test::TempDir dir;
    const auto path = dir / "vault" / ".migration_state";
    FileMigrationStateStore store(path);
    EXPECT_EQ(*store.get_current_now(), std::nullopt);

    struct Case {
        std::optional<MigrationPhase> phase;
        std::string bytes;
    } cases[] = {
        {MigrationPhase{MigrationPhase::Prepared{"mig-1700000000000-0a1b2c3d"}},
         "{\n  \"kind\": \"prepared\",\n  \"run_id\": \"mig-1700000000000-0a1b2c3d\"\n}"},
        {MigrationPhase{MigrationPhase::HandshakeDone{"r", "space-2"}},
         "{\n  \"kind\": \"handshake_done\",\n  \"run_id\": \"r\",\n  \"target_space_id\": \"space-2\"\n}"},
        {MigrationPhase{MigrationPhase::Swapped{"r", "space-2"}},
         "{\n  \"kind\": \"swapped\",\n  \"run_id\": \"r\",\n  \"target_space_id\": \"space-2\"\n}"},
        {std::nullopt, "null"},
    };
    // The mode is checked on every pass because a rewrite could lose it as easily as the first
    // write. Reading back proves that the bytes also parse to the same phase, with `null` giving
    // an empty optional.
    for (const auto& c : cases) {
        ASSERT_TRUE(store.set_current_now(c.phase));
        EXPECT_EQ(td_test::read_file(path), c.bytes);
        EXPECT_EQ(td_test::file_mode(path), 0600u);
        auto back = store.get_current_now();
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.phase);
    }
}

// Members may come in any order, so `run_id` can precede the `kind` that decides which members
// matter. `target_space_id` counts only for the kinds that have one: for `prepared` it may be
// repeated or of the wrong type, while for `handshake_done` a second one is an error. A repeated
// `kind` is refused even when both values agree.
TEST(MigrationStateFile, ReadRules) {
    td_test::TempDir dir;
    const auto path = dir / ".migration_state";
    FileMigrationStateStore store(path);
    using Phase = std::optional<MigrationPhase>;
    // Only the error kind is listed here; the loop checks the message prefix. Text that is not
    // valid UTF-8 gives `Storage`, while text that is readable but wrong gives `Internal`.
    struct Case {
        std::string text;
        std::expected<Phase, MigrationStateError::Kind> want;
    } cases[] = {
        {" \n\n  ", Phase{}},
        {"\n null \n", Phase{}},
        {"\xc2\xa0null", std::unexpected(MigrationStateError::Kind::Internal)},  // no-break space is not a JSON blank
        {R"({"run_id":"r","kind":"prepared","target_space_id":5,"target_space_id":[]})",
         Phase{MigrationPhase{MigrationPhase::Prepared{"r"}}}},
        {R"({  "target_space_id" : "t" ,"kind":"swapped","run_id":"r","x":null,"x":1})",
         Phase{MigrationPhase{MigrationPhase::Swapped{"r", "t"}}}},
        {R"({"kind":"swapped","run_id":"r"})", std::unexpected(MigrationStateError::Kind::Internal)},
        {R"({"kind":"finished","run_id":"r"})", std::unexpected(MigrationStateError::Kind::Internal)},
        {R"({"run_id":"r"})", std::unexpected(MigrationStateError::Kind::Internal)},
        {R"({"kind":"prepared","run_id":7})", std::unexpected(MigrationStateError::Kind::Internal)},
        {R"({"kind":"prepared","kind":"prepared","run_id":"r"})", std::unexpected(MigrationStateError::Kind::Internal)},
        {R"({"kind":"handshake_done","run_id":"r","target_space_id":"a","target_space_id":"b"})",
         std::unexpected(MigrationStateError::Kind::Internal)},
        {R"({"kind":"prepared","run_id":"r"} {})", std::unexpected(MigrationStateError::Kind::Internal)},
        {R"(["prepared","r"])", std::unexpected(MigrationStateError::Kind::Internal)},
        {"{\"kind\":\"prepared\",\"run_id\":\"\xff\"}", std::unexpected(MigrationStateError::Kind::Storage)},
    };
    for (const auto& c : cases) {
        td_test::write_file(path, c.text);
        auto r = store.get_current_now();
        // Tests the outer expected, not the phase. The blank and `null` cases hold an empty
        // `Phase{}` and still take this branch, since having no migration is a successful read.
        if (c.want) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind, c.want.error()) << c.text;
            if (c.want.error() == MigrationStateError::Kind::Internal) {
                EXPECT_TRUE(r.error().to_string().starts_with("migration state internal error: parse migration state: "))
                    << r.error().to_string();
            }
        }
    }
    // A failure of the file system itself is reported as a storage failure, without the parse
    // prefix used above.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    auto r = store.get_current_now();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "storage failure: Is a directory");
}

}  // namespace

}  // namespace settings_state_files_test

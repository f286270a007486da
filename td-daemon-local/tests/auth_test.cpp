/*
 * Runs the token functions against real files, with a fresh temporary directory for each scenario.
 * Checks cover the returned value as well as what is left on disk, both bytes and mode, since
 * callers depend on the two agreeing. The failure tests compare whole messages, so a change of
 * wording in the implementation must be repeated here.
 */
#include "td_daemon_local/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "td_test/temp_dir.hpp"

using td_daemon_local::format_token_byte;
using td_daemon_local::load_or_create_auth_token;

namespace {
// regex_match must cover the whole string, so a trailing newline or a 65th digit fails.
bool is_token(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }
}  // namespace

TEST(AuthToken, FormatsBytesAsTwoLowercaseDigits) {
    EXPECT_EQ(format_token_byte(0x00), "00");
    EXPECT_EQ(format_token_byte(0x0a), "0a");
    EXPECT_EQ(format_token_byte(0xf0), "f0");
    EXPECT_EQ(format_token_byte(0xff), "ff");
}

TEST(AuthToken, CreatesPrivateTokenInMissingDirectoryAndKeepsIt) {
    td_test::TempDir dir;
    const auto path = dir / "a" / "b" / ".daemon-token";
    ::umask(0);  // the mode must not depend on the umask
    // Both parent directories are missing, so this call also has to create them.
    auto first = load_or_create_auth_token(path);
    ::umask(022);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(is_token(*first)) << *first;
    EXPECT_EQ(td_test::read_file(path), *first);  // no line end
    EXPECT_EQ(td_test::file_mode(path), 0600u);

    // The file now exists, so this call takes the loading branch; an equal value shows that
    // nothing was regenerated.
    auto second = load_or_create_auth_token(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);

    td_test::TempDir other;
    auto third = load_or_create_auth_token(other / ".daemon-token");
    ASSERT_TRUE(third.has_value());
    EXPECT_NE(*third, *first);
}

TEST(AuthToken, LoadsTrimmedTokenAndRepairsMode) {
    td_test::TempDir dir;
    const auto path = dir / ".daemon-token";
    td_test::write_file(path, "  secret-token\n");
    ::chmod(path.c_str(), 0644);
    auto t = load_or_create_auth_token(path);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, "secret-token");
    EXPECT_EQ(td_test::read_file(path), "  secret-token\n");  // content untouched
    EXPECT_EQ(td_test::file_mode(path), 0600u);
}

TEST(AuthToken, ReplacesBlankFileWithNewToken) {
    // An empty file and one of whitespace only both trim to nothing. The loose 0666 mode matters
    // because open applies its mode argument only to files it creates, so the existing file needs
    // the explicit change.
    for (const char* blank : {"", " \n\t "}) {
        td_test::TempDir dir;
        const auto path = dir / ".daemon-token";
        td_test::write_file(path, blank);
        ::chmod(path.c_str(), 0666);
        auto t = load_or_create_auth_token(path);
        ASSERT_TRUE(t.has_value());
        EXPECT_TRUE(is_token(*t));
        EXPECT_EQ(td_test::read_file(path), *t);
        EXPECT_EQ(td_test::file_mode(path), 0600u);
    }
}

TEST(AuthToken, ErrorsNameThePathAndCarryTheSystemError) {
    td_test::TempDir dir;
    // A directory where the token should be: reading fails.
    std::filesystem::create_directory(dir / ".daemon-token");
    // A directory counts as existing, so the loading branch is taken and the read fails there
    // instead of a new token being made.
    auto r = load_or_create_auth_token(dir / ".daemon-token");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "failed to read daemon auth token at " + (dir / ".daemon-token").string());
    auto boxed = r.error().to_error();
    // The message with the path is the outer error and is not counted; the single cause is the
    // system's text.
    ASSERT_EQ(boxed.causes().size(), 1u);
    EXPECT_EQ(boxed.causes()[0], std::error_code(EISDIR, std::generic_category()).message());

    // A regular file where the parent directory should be.
    td_test::write_file(dir / "file", "x");
    // Nothing can exist below a regular file, so the creation branch runs and stops at the parent,
    // which is the path the message names.
    auto c = load_or_create_auth_token(dir / "file" / ".daemon-token");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().to_string(), "failed to create daemon auth token directory " + (dir / "file").string());
}

TEST(AuthToken, DoesNotWriteThroughASymbolicLink) {
    td_test::TempDir dir;
    td_test::write_file(dir / "target", "");
    std::filesystem::create_symlink(dir / "target", dir / ".daemon-token");
    // The existence check follows the link to the empty target, so the read is attempted. Had it
    // followed the link too, the content would have looked blank and led to creation.
    auto r = load_or_create_auth_token(dir / ".daemon-token");
    ASSERT_FALSE(r.has_value());
    // Refused as it is read: the token file is opened without following a link.
    EXPECT_EQ(r.error().to_string(), "failed to read daemon auth token at " + (dir / ".daemon-token").string());
    EXPECT_EQ(td_test::read_file(dir / "target"), "");
}

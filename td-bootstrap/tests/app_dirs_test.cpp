// Directory resolution depends on the environment, so each case runs this test program again as a
// child with a controlled environment; the child prints what it resolved and exits.
#include "td_bootstrap/app_dirs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace tests_app_dirs_test {

namespace {

// A namespace-scope constant is initialised before main, so a child started with TD_DIRS_PROBE in
// its environment prints its answers and exits before a single test runs. In the parent the
// variable is unset and the lambda just returns false.
const bool probe_ran = [] {
    if (std::getenv("TD_DIRS_PROBE") == nullptr) return false;
    auto dirs = td_bootstrap::resolve_app_dirs();
    std::string out;
    if (dirs) {
        out = "data=" + dirs->data_dir.string() + "\ncache=" + dirs->cache_dir.string() + "\n";
    } else {
        out = "error=" + dirs.error().to_string() + "\n";
    }
    out += "id=" + td_bootstrap::app_identifier_for_profile().app_id + "\n";
    out += "suffixed=" + td_bootstrap::profile_suffixed("/x/blobs").string() + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    // _Exit runs no destructors or exit handlers and need not flush stdio, which is why stdout is
    // flushed first; without that the parent could read empty output.
    std::_Exit(0);
}();

// Runs this program as a child whose environment holds just the given variables and the probe
// marker, and returns its standard output.
std::string probe(std::map<std::string, std::optional<std::string>> env) {
    td_test::ChildOptions o;
    o.argv = {"/proc/self/exe"};
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminating null, so the string is built from the returned length.
    o.argv[0] = std::string(self, static_cast<std::size_t>(n));
    o.clear_env = true;
    o.env = std::move(env);
    // Without the marker the child would run the tests itself, and those would start children in
    // turn.
    o.env["TD_DIRS_PROBE"] = "1";
    auto r = td_test::run_child(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(AppDirs, ResolvesFromXdgHomeAndProfile) {
    (void)probe_ran;
    const std::string id = td_bootstrap::kAppIdentifier;
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        std::string expected;
    };
    // A profile is joined with "-" in the directories and the identifier but with "_" in the
    // suffixed path. For " a/b\c " the first form keeps the text as it is, slash included, while
    // the second turns both separators into underscores and keeps the spaces, giving "/x/blobs_
    // a_b_c ". The byte 0xff is not valid UTF-8, and such a profile gives the same result as an
    // empty one.
    const std::vector<Case> cases = {
        {"xdg", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/xd"}, {"XDG_CACHE_HOME", "/xc"}},
         "data=/xd/" + id + "\ncache=/xc/" + id + "\nid=" + id + "\nsuffixed=/x/blobs\n"},
        {"home fallback", {{"HOME", "/h"}},
         "data=/h/.local/share/" + id + "\ncache=/h/.cache/" + id + "\nid=" + id + "\nsuffixed=/x/blobs\n"},
        {"relative and empty XDG ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CACHE_HOME", ""}},
         "data=/h/.local/share/" + id + "\ncache=/h/.cache/" + id + "\nid=" + id + "\nsuffixed=/x/blobs\n"},
        {"empty profile", {{"HOME", "/h"}, {"TD_PROFILE", ""}},
         "data=/h/.local/share/" + id + "\ncache=/h/.cache/" + id + "\nid=" + id + "\nsuffixed=/x/blobs\n"},
        {"profile", {{"HOME", "/h"}, {"TD_PROFILE", "work"}},
         "data=/h/.local/share/" + id + "-work\ncache=/h/.cache/" + id + "-work\nid=" + id +
             "-work\nsuffixed=/x/blobs_work\n"},
        {"profile kept verbatim, suffix cleaned", {{"XDG_DATA_HOME", "/xd"}, {"XDG_CACHE_HOME", "/xc"}, {"TD_PROFILE", " a/b\\c "}},
         "data=/xd/" + id + "- a/b\\c \ncache=/xc/" + id + "- a/b\\c \nid=" + id + "- a/b\\c \nsuffixed=/x/blobs_ a_b_c \n"},
        {"profile not valid text", {{"HOME", "/h"}, {"TD_PROFILE", "\xff"}},
         "data=/h/.local/share/" + id + "\ncache=/h/.cache/" + id + "\nid=" + id + "\nsuffixed=/x/blobs\n"},
        {"same base", {{"XDG_DATA_HOME", "/same"}, {"XDG_CACHE_HOME", "/same"}},
         "data=/same/" + id + "\ncache=/same/" + id + "\nid=" + id + "\nsuffixed=/x/blobs\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(probe(c.env), c.expected);
    }
}

TEST(AppDirs, HomeFromTheUserDatabase) {
    // With HOME unset the user database answers.
    auto out = probe({});
    // The home directory depends on the account running the tests, so the check goes no further
    // than an absolute data path.
    EXPECT_TRUE(out.starts_with("data=/")) << out;
}

TEST(BootstrapErrors, DisplayAndDebugForms) {
    using K = td_bootstrap::BootstrapInitError::Kind;
    const std::pair<K, const char*> rows[] = {
        {K::DatabaseInit, "Database initialization failed: x"},
        {K::SecureStorageInit, "Secure storage initialization failed: x"},
        {K::ClipboardInit, "Clipboard initialization failed: x"},
        {K::NetworkInit, "Network initialization failed: x"},
        {K::BlobStorageInit, "Blob storage initialization failed: x"},
        {K::SettingsInit, "Settings repository initialization failed: x"},
        {K::ConfigInit, "Configuration initialization failed: x"},
        {K::ThumbnailInit, "Thumbnail generator initialization failed: x"},
    };
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    for (auto [k, text] : rows) EXPECT_EQ((td_bootstrap::BootstrapInitError{k, "x"}.to_string()), text);
    // The debug form is the kind's name around the quoted message, with quotes and newlines
    // escaped; a kind without a message, as below, prints its bare name.
    EXPECT_EQ((td_bootstrap::BootstrapInitError{K::DatabaseInit, "a \"b\"\n"}.debug()), "DatabaseInit(\"a \\\"b\\\"\\n\")");

    using D = td_bootstrap::AppDirsError;
    EXPECT_EQ((D{D::Kind::DataLocalDirUnavailable, {}}.to_string()), "system data-local directory unavailable");
    EXPECT_EQ((D{D::Kind::DataLocalDirUnavailable, {}}.debug()), "DataLocalDirUnavailable");
    EXPECT_EQ((D{D::Kind::Platform, "p"}.to_string()), "platform error: p");
    EXPECT_EQ((D{D::Kind::Platform, "p"}.debug()), "Platform(\"p\")");
    // The version is part of the expected text, so a new release number has to be entered here
    // too.
    EXPECT_EQ(td_bootstrap::release_name(), "td-bootstrap@0.6.0");
}

}  // namespace tests_app_dirs_test

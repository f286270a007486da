// The test-support program that sets a profile up: what it leaves behind, and that it runs once.
#include <gtest/gtest.h>

#include <filesystem>

#include "td_test/child_process.hpp"
#include "td_test/profile.hpp"
#include "td_test/secret_service.hpp"
#include "td_test/temp_dir.hpp"

namespace e2e_init_space_tool_test {

using namespace std::chrono_literals;

namespace {

// Runs the profile set-up program as a child process in an empty temporary home, then checks what
// it printed and what it left on disk and in the database. `init` and `sql` both work on the
// fixture's one home, so order matters: the second run has to find the files of the first in order
// to be refused.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

struct InitSpaceTool : ::testing::Test {
    td_test::TempDir home;
    // Computed from `home`, so it must stay declared after it: members are initialised in
    // declaration order.
    std::filesystem::path data = home / "data" / td_test::app_dir_name(home);

    td_test::ChildResult init(const std::string& passphrase) {
        td_test::ChildOptions o;
        // The spaces around the device name are deliberate: the test expects "Test box" in the
        // database and the settings, so the program has to trim it.
        o.argv = {TD_INIT_SPACE_EXE, "--passphrase", passphrase, "--device-name", " Test box ", "--cheap-kdf"};
        td_test::use_private_profile(o, home);
        return td_test::run_child(o, 60s);
    }

    std::string sql(const std::string& query) {
        auto r = td_test::run_child({.argv = {"/usr/bin/sqlite3", (data / "tandrel.db").string(), query}}, 20s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return trimmed(r.out);
    }
};

TEST_F(InitSpaceTool, SetsUpAFreshProfileOnce) {
    auto first = init("correct horse");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto space_id = trimmed(first.out);
    // Fatal on a wrong length, since an empty id would make the `find(space_id)` check below
    // succeed at position 0.
    ASSERT_EQ(space_id.size(), 36u) << first.out;

    EXPECT_TRUE(std::filesystem::exists(data / "vault/keyslot.json"));
    // Without a desktop session the secret store is the private file store: "kek:v1:profile:default" in hex.
    EXPECT_TRUE(std::filesystem::exists(data / "keyring/6b656b3a76313a70726f66696c653a64656661756c74.bin"));
    auto status = td_test::read_file(data / "vault/.setup_status");
    EXPECT_NE(status.find("\"has_completed\": true"), std::string::npos) << status;
    EXPECT_NE(status.find(space_id), std::string::npos) << status;

    auto device_id = trimmed(td_test::read_file(data / "vault/device_id.txt"));
    EXPECT_EQ(sql("SELECT device_id || '|' || device_name FROM space_member"), device_id + "|Test box");
    EXPECT_NE(td_test::read_file(data / "settings.json").find("\"Test box\""), std::string::npos);

    auto second = init("correct horse");
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("setup has already been completed on this device"), std::string::npos) << second.err;
    // Still one row: the refused run added no second member.
    EXPECT_EQ(sql("SELECT count(*) FROM space_member"), "1");
}

}  // namespace

}  // namespace e2e_init_space_tool_test

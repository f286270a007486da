/*
 * Checks the file-backed settings store against real files in a temporary directory, covering
 * loads, saves and schema steps. Most tests put bytes at the path with write_file, call load_now
 * or save_now, and then look at both the returned value and what is left on disk. Error texts are
 * compared word for word, so changing a message in the store means changing it here too. Schema
 * steps are tested through parse_settings, which takes its registry as an argument and needs no
 * file. The last test runs two saving threads and a loading thread on one shared repository
 * object.
 */
#include "td_infra/settings/repository.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "td_test/temp_dir.hpp"

namespace settings_settings_repository_test {

namespace {

using td_core::Settings;
using td_infra::settings::repository::FileSettingsRepository;
using td_infra::settings::repository::parse_settings;

// Sorted because directory iteration has no specified order. Comparing the full list also catches
// stray files, such as a temporary left by a save.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A missing file counts as a first start and not as an error, and loading must not create the file
// as a side effect.
TEST(SettingsFile, LoadWithoutFileGivesDefaultsAndWritesNothing) {
    td_test::TempDir dir;
    FileSettingsRepository repo(dir / "settings.json");
    auto s = repo.load_now();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, Settings::defaults());
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The cases share one path and run in order, each prepare step replacing what the previous case
// left there. Moving or inserting a case means checking that its prepare step copes with its new
// predecessor.
TEST(SettingsFile, LoadFailures) {
    td_test::TempDir dir;
    const auto path = dir / "settings.json";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string message;
        std::string cause;  // empty: no cause expected
    } cases[] = {
        {"empty file", [&] { td_test::write_file(path, ""); }, "EOF while parsing a value at line 1 column 1", ""},
        {"invalid UTF-8", [&] { td_test::write_file(path, "{\"general\":\"\xff\"}"); },
         "read settings failed: " + path.string(), "stream did not contain valid UTF-8"},
        {"schema version 0", [&] { td_test::write_file(path, R"({"schema_version":0})"); },
         "settings migration failed: no migration found from schema version 0", ""},
        {"directory at the path",
         [&] {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         "read settings failed: " + path.string(), "Is a directory"},
        // Nobody writes into the FIFO: a reader that waited for one would hang here.
        {"FIFO at the path",
         [&] {
             // Removes the directory left by the previous case; std::filesystem::remove accepts a
             // directory as long as it is empty.
             std::filesystem::remove(path);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         "read settings failed: " + path.string(), "not a regular file"},
        {"link at the path",
         [&] {
             std::filesystem::remove(path);
             // The target is a readable file with valid JSON, so the expected failure comes from
             // the link itself. The cause is the system's text for ELOOP, although there is just
             // one link.
             td_test::write_file(dir / "elsewhere.json", "{}");
             std::filesystem::create_symlink(dir / "elsewhere.json", path);
         },
         "read settings failed: " + path.string(), "Too many levels of symbolic links"},
        {"file above the cap",
         [&] {
             // Deletes the link and not its target, so the large file is created at the path
             // itself.
             std::filesystem::remove(path);
             // Trailing spaces are valid JSON whitespace, which leaves size as the reason to fail:
             // 14 bytes of text plus 2,097,152 spaces.
             td_test::write_file(path, "{\"general\":{}}" + std::string(2 << 20, ' '));
         },
         "read settings failed: " + path.string(), "file too large"},
    };
    FileSettingsRepository repo(path);
    for (const auto& c : cases) {
        c.prepare();
        auto r = repo.load_now();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
        if (!c.cause.empty()) {
            // Must stop the test on a mismatch, because the next line indexes the first cause.
            ASSERT_EQ(r.error().causes().size(), 1u) << c.what;
            EXPECT_EQ(r.error().causes()[0], c.cause) << c.what;
        }
    }
}

TEST(SettingsFile, SchemaVersionsAtAndAboveCurrentPassUnchanged) {
    td_test::TempDir dir;
    const auto path = dir / "settings.json";
    FileSettingsRepository repo(path);

    // A file with no version field is read as version 1, unlike an explicit 0, which needs a
    // migration step.
    const std::string without_version = R"({"security":{"encryption_enabled":true,"passphrase_configured":true}})";
    td_test::write_file(path, without_version);
    auto s = repo.load_now();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->schema_version, 1u);
    EXPECT_TRUE(s->security.encryption_enabled);
    EXPECT_EQ(td_test::read_file(path), without_version);  // not saved back

    td_test::write_file(path, R"({"schema_version":7})");
    s = repo.load_now();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->schema_version, 7u);
    ASSERT_TRUE(repo.save_now(*s));
    // The trailing comma keeps a longer number such as 70 from matching. Version 7 has to survive
    // the save and not drop back to 1.
    EXPECT_NE(td_test::read_file(path).find("\"schema_version\": 7,"), std::string::npos);
}

TEST(SettingsFile, SchemaStepsRunFromTheVersionRead) {
    td_infra::settings::repository::MigrationRegistry registry;
    // The key is the version a step starts from. Here 0 is read, the step returns 1, and the
    // result keeps both numbers: schema_version_read stays 0 while the settings carry 1.
    registry[0] = [](Settings s) {
        s.schema_version = 1;
        s.general.language = "en";
        return s;
    };
    auto p = parse_settings(R"({"schema_version":0})", registry);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->schema_version_read, 0u);
    EXPECT_EQ(p->settings.schema_version, 1u);
    EXPECT_EQ(p->settings.general.language, "en");

    // This step hands back version 0 for version 0, which must be reported as an error and not
    // accepted as progress.
    registry[0] = [](Settings s) { return s; };
    p = parse_settings(R"({"schema_version":0})", registry);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(),
              "settings migration failed: migration from version 0 did not increment schema_version");
}

TEST(SettingsFile, SaveCreatesTheDirectoryAndReplacesALeftoverTemporary) {
    td_test::TempDir dir;
    // Neither directory level exists yet, so the first save has to create both.
    const auto data = dir / "profile" / "data";
    const auto path = data / "settings.json";
    FileSettingsRepository repo(path);
    Settings s;
    s.general.device_name = "desk";
    ASSERT_TRUE(repo.save_now(s));
    EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});

    // Stands in for a save that was cut short. The load must ignore it, and the next save must
    // succeed and leave no trace of it.
    td_test::write_file(data / "settings.json.tmp", "garbage");
    auto loaded = repo.load_now();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, s);
    s.general.device_name = "laptop";
    ASSERT_TRUE(repo.save_now(s));
    EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(*repo.load_now(), s);
}

TEST(SettingsFile, ConcurrentSavesLeaveAFileThatAlwaysParses) {
    td_test::TempDir dir;
    FileSettingsRepository repo(dir / "settings.json");
    ASSERT_TRUE(repo.save_now(Settings{}));
    std::atomic<bool> done{false};
    std::atomic<int> bad_loads{0};
    // Loads without pause while the savers run and counts failures, so a half-written file seen
    // even once fails the test.
    std::thread reader([&] {
        while (!done) {
            if (!repo.load_now()) ++bad_loads;
        }
    });
    auto saver = [&](const char* name) {
        Settings s;
        for (int i = 0; i < 100; ++i) {
            s.general.device_name = std::string(name) + std::to_string(i);
            // The value grows from 0 to 99 characters, so successive saves differ in length and
            // leftover bytes from a longer file could break the parse.
            s.keyboard_shortcuts[name] = td_core::ShortcutKey{std::string(static_cast<std::size_t>(i), 'k')};
            EXPECT_TRUE(repo.save_now(s));
        }
    };
    std::thread a(saver, "a");
    std::thread b(saver, "b");
    a.join();
    b.join();
    // Set after both savers are joined, so the reader keeps loading until the last save is done.
    done = true;
    reader.join();
    EXPECT_EQ(bad_loads, 0);
    auto last = repo.load_now();
    ASSERT_TRUE(last);
    // Each thread saves in sequence, so the final save overall is the 99-numbered one of whichever
    // thread finished last; a result such as a98 would mean an older save overwrote a newer one.
    EXPECT_TRUE(last->general.device_name == "a99" || last->general.device_name == "b99");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

}  // namespace

}  // namespace settings_settings_repository_test

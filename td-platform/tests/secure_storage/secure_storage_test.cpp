/*
 * Checks how a secret store is chosen and named, and what its two kinds, private files and the
 * desktop keyring, must both do. Detection and naming read variables through a lookup function, so
 * their tables run without changing the process environment. The shared checks sit in `exercise`,
 * which sees only the port and runs once on each kind; the tests around it add what is particular
 * to one, such as file names and modes or the view of another keyring client. Tests that use the
 * session bus come in pairs: an enabled test launches a child process, and the disabled body there
 * does the work.
 */
#include "td_platform/secure_storage/secure_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "own_process.hpp"
#include "td_test/child_process.hpp"
#include "td_test/secret_service.hpp"
#include "td_test/temp_dir.hpp"

namespace secure_storage_secure_storage_test {

namespace ss = td_platform::secure_storage;
namespace cap = td_platform::capability;
using Bytes = std::vector<std::uint8_t>;
using Cap = cap::SecureStorageCapability;

namespace {

// The lookup keeps its own copy of the map, so it stays valid after the argument is gone. An
// absent name gives nullopt while a name set to "" gives an empty string; the tables below rely on
// that difference.
cap::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A value no text API would keep: a NUL, invalid UTF-8 and a trailing NUL.
const Bytes kAwkward = {'k', 0x00, 0xff, 0xfe, 'e', 0x80, 0x00};

// Expects a store holding no "migration_key:" entries, since the listings are compared exactly,
// and removes each entry it writes so the caller can go on using the store. A failed ASSERT here
// leaves this function only, not the calling test.
void exercise(td_core::SecureStoragePort& store) {
    // A missing key is a success holding an empty optional, not an error, and removing one
    // succeeds too.
    auto absent = store.get("never-written");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_TRUE(store.remove("never-written"));

    ASSERT_TRUE(store.set("kek:v1:profile:default", Bytes{1, 2, 3}));
    // Setting a name again replaces its value. A store that cut the value at the first NUL would
    // return just 'k' instead of seven bytes.
    ASSERT_TRUE(store.set("kek:v1:profile:default", kAwkward));
    auto got = store.get("kek:v1:profile:default");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, kAwkward);

    ASSERT_TRUE(store.remove("kek:v1:profile:default"));
    EXPECT_FALSE(*store.get("kek:v1:profile:default"));

    // Listing by the start of the name: the keys of stopped runs are found without their names.
    for (const char* name : {"migration_key:v1:mig-1-aa", "migration_key:v1:mig-2-bb", "migration_key:v2:x", "kek:v1:p"})
        ASSERT_TRUE(store.set(name, Bytes{7}));
    auto listed = store.list_keys("migration_key:v1:");
    ASSERT_TRUE(listed);
    // Sorted because the port's listing order is not something the test relies on.
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<std::string>{"migration_key:v1:mig-1-aa", "migration_key:v1:mig-2-bb"}));
    for (const char* name : {"migration_key:v1:mig-1-aa", "migration_key:v1:mig-2-bb", "migration_key:v2:x", "kek:v1:p"})
        ASSERT_TRUE(store.remove(name));
    // The shorter prefix would match the v2 key as well, so an empty list shows that all three
    // migration keys are gone.
    EXPECT_TRUE(store.list_keys("migration_key:")->empty());
}

}  // namespace

// The keyring is expected only with both a display and a session bus and no sign of WSL; each
// other row falls back to files. A WSL variable counts by being present, even when empty, and an
// unreadable kernel version does not rule the keyring out.
TEST(SecureStorageCapability, DetectionTable) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> proc_version;
        Cap expected;
    };
    const std::map<std::string, std::string> desktop = {{"DISPLAY", ":0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}};
    // Works on a copy of `desktop`; insert adds new names but would not replace DISPLAY or the bus
    // address.
    auto with = [&](std::map<std::string, std::string> extra) {
        auto m = desktop;
        m.insert(extra.begin(), extra.end());
        return m;
    };
    const std::vector<Case> cases = {
        {desktop, "Linux version 6.1.0-13-amd64", Cap::SystemKeyring},
        {desktop, "Linux version 5.15.90.1-microsoft-standard-WSL2", Cap::FileBasedKeystore},
        {desktop, "Linux version 4.4.0-19041-Microsoft", Cap::FileBasedKeystore},
        {desktop, "Linux version 5.15 microsoft-standard", Cap::SystemKeyring},  // lower case only: no match
        {desktop, std::nullopt, Cap::SystemKeyring},
        {with({{"WSL_DISTRO_NAME", ""}}), std::nullopt, Cap::FileBasedKeystore},
        {with({{"WSL_INTEROP", "/run/x"}}), std::nullopt, Cap::FileBasedKeystore},
        {{{"DISPLAY", ":0"}}, std::nullopt, Cap::FileBasedKeystore},
        {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}}, std::nullopt, Cap::FileBasedKeystore},
        {{}, std::nullopt, Cap::FileBasedKeystore},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cap::detect_capability(env_of(c.env), c.proc_version), c.expected)
            << c.proc_version.value_or("(unreadable)") << " / " << c.env.size() << " vars";
    }
}

// The environment part comes before the profile, so Development with "work" gives
// "Tandrel-dev-work". Case is ignored in TANDREL_ENV, an empty profile adds no suffix, and spaces
// in a profile are kept.
TEST(SecureStorageCapability, ServiceNames) {
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
        {{}, "Tandrel"},
        {{{"TD_PROFILE", ""}}, "Tandrel"},
        {{{"TANDREL_ENV", "Dev"}}, "Tandrel-dev"},
        {{{"TANDREL_ENV", "DEVELOPMENT"}}, "Tandrel-dev"},
        {{{"TANDREL_ENV", "prod"}}, "Tandrel"},
        {{{"TD_PROFILE", "work"}}, "Tandrel-work"},
        {{{"TANDREL_ENV", "Development"}, {"TD_PROFILE", "work"}}, "Tandrel-dev-work"},
        {{{"TD_PROFILE", " spaced "}}, "Tandrel- spaced "},
    };
    for (const auto& [env, name] : cases) EXPECT_EQ(ss::keyring_service_name(env_of(env)), name);
}

TEST(FileSecureStorage, NamesModesAndValues) {
    // With a umask of 0 nothing is masked off, so the 0700 and 0600 modes checked below must come
    // from the store itself.
    for (mode_t mask : {mode_t{0}, mode_t{022}}) {
        const mode_t old = ::umask(mask);
        td_test::TempDir tmp;
        std::filesystem::create_directories(tmp / "data/keyring");
        ::chmod((tmp / "data/keyring").c_str(), 0755);
        auto created = ss::create_secure_storage(Cap::FileBasedKeystore, tmp / "data");
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(td_test::file_mode(tmp / "data/keyring"), 0700u) << "tightened when it already existed";
        auto& store = **created;
        exercise(store);

        ASSERT_TRUE(store.set("a", Bytes{1}));
        ASSERT_TRUE(store.set("ab", Bytes{2}));
        // File names are the key's bytes in hex: "ab" becomes 6162.bin, "é" is the two UTF-8 bytes
        // c3 a9, and the empty key leaves just ".bin".
        ASSERT_TRUE(store.set("é", Bytes{3}));
        ASSERT_TRUE(store.set("", Bytes{4}));
        for (const char* name : {"61.bin", "6162.bin", "c3a9.bin", ".bin"}) {
            EXPECT_EQ(td_test::file_mode(tmp / "data/keyring" / name), 0600u) << name << " umask " << mask;
        }
        EXPECT_FALSE(std::filesystem::exists(tmp / "data/keyring/61.tmp"));
        // A leftover temporary with loose bits does not leak into the new file.
        td_test::write_file(tmp / "data/keyring/61.tmp", "junk");
        ::chmod((tmp / "data/keyring/61.tmp").c_str(), 0666);
        ASSERT_TRUE(store.set("a", Bytes{9}));
        EXPECT_EQ(td_test::file_mode(tmp / "data/keyring/61.bin"), 0600u);
        // The file holds the raw value with nothing around it, and the leftover "junk" is not part
        // of it.
        EXPECT_EQ(td_test::read_file(tmp / "data/keyring/61.bin"), std::string(1, '\x09'));
        ::umask(old);
    }
}

// A write stopped before its rename leaves "<hex name>.tmp" with key bytes: the next open removes
// it, and only it (entries, other names and links stay).
TEST(FileSecureStorage, OpeningRemovesStaleTemporaries) {
    td_test::TempDir tmp;
    const auto dir = tmp / "keyring";
    std::filesystem::create_directories(dir);
    // 6b656b is "kek" in hex, so this name has the form the store gives its own temporaries;
    // "notes" is not hex.
    td_test::write_file(dir / "6b656b.tmp", "key bytes of a stopped write");
    td_test::write_file(dir / "6b656b.bin", "entry");
    td_test::write_file(dir / "notes.tmp", "not the store's");
    td_test::write_file(tmp / "elsewhere", "target of a link");
    // The name 61.tmp would qualify for removal, so only its being a link keeps it.
    std::filesystem::create_symlink(tmp / "elsewhere", dir / "61.tmp");
    auto store = ss::FileSecureStorage::open(dir);
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "6b656b.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / "6b656b.bin"));
    EXPECT_TRUE(std::filesystem::exists(dir / "notes.tmp"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "61.tmp"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "elsewhere"));
}

// A regular file at `data` makes it impossible to create `data/keyring` below it. Only the start
// of the message is compared, as rfind with position 0 matches nowhere else.
TEST(FileSecureStorage, UncreatableDirectory) {
    td_test::TempDir tmp;
    td_test::write_file(tmp / "data", "a file where the directory should be");
    auto created = ss::create_secure_storage(Cap::FileBasedKeystore, tmp / "data");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().rfind("failed to initialize file-based secure storage: ", 0), 0u) << created.error();
}

TEST(SystemSecureStorage, KeyringRoundTripAndSecretTool) {
    TD_SKIP_WITHOUT_KEYRING();
    secure_storage_own_process::run_in_own_process("SystemSecureStorageBody.DISABLED_KeyringRoundTripAndSecretTool");
}

// Needs no keyring, so unlike the test above it has no skip.
TEST(SystemSecureStorage, UnreachableBusIsAccessDenied) {
    secure_storage_own_process::run_in_own_process("SystemSecureStorageBody.DISABLED_UnreachableBusIsAccessDenied");
}

TEST(SystemSecureStorageBody, DISABLED_KeyringRoundTripAndSecretTool) {
    TD_SKIP_WITHOUT_KEYRING();
    td_test::SecretService keyring;
    // Must come before the first use of the store, because the process keeps the bus connection it
    // makes then.
    keyring.export_env();
    // The keyring store is created even though the data directory does not exist. Profile "t"
    // gives the service name "Tandrel-t", which the lookup below asks for.
    auto created = ss::create_secure_storage(Cap::SystemKeyring, "/nonexistent", env_of({{"TD_PROFILE", "t"}}));
    ASSERT_TRUE(created);
    auto& store = **created;
    exercise(store);

    ASSERT_TRUE(store.set("migration_key:v1:mig-1-abcd", kAwkward));
    td_test::ChildOptions o;
    // A separate program finds the entry by its service and account attributes, so these names and
    // the raw value are a format other clients can read.
    o.argv = {"/usr/bin/secret-tool", "lookup", "service", "Tandrel-t", "account", "migration_key:v1:mig-1-abcd"};
    o.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();
    auto r = td_test::run_child(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), kAwkward);

    // Another service name does not see it.
    ss::SystemSecureStorage other("Tandrel-other");
    EXPECT_FALSE(*other.get("migration_key:v1:mig-1-abcd"));
}

TEST(SystemSecureStorageBody, DISABLED_UnreachableBusIsAccessDenied) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ss::SystemSecureStorage store("Tandrel-none");
    auto r = store.get("x");
    // Restored before the assertions, since a failed ASSERT would return and leave the bad address
    // in place.
    if (old) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, td_core::SecureStorageError::Kind::AccessDenied);
    EXPECT_EQ(r.error().to_string().rfind("secure storage access denied: ", 0), 0u);
}

}  // namespace secure_storage_secure_storage_test

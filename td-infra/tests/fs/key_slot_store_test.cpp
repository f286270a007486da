/*
 * Checks the key slot file: the exact bytes and permissions that are written, which contents are
 * accepted on reading, and what storing and removing do when the path is a directory or a link.
 * One sample and its golden text tie both directions together, since storing the sample must give
 * the golden text and loading that must give the sample back. The tests mostly use the immediate
 * calls; the first one also awaits store and load through run.
 */
#include "td_infra/fs/key_slot_store.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "td_test/temp_dir.hpp"

namespace fs_key_slot_store_test {

using td_infra::fs::key_slot_store::FileKeySlotStore;
using td_core::EncryptionError;
namespace sfs = std::filesystem;

namespace {

// The two times are left unset and appear as null in the golden text. The nullopt at the end of
// the wrapped key is handled differently: it leaves no key in the file at all.
td_core::KeySlotFile sample() {
    td_core::KeySlotFile f;
    f.version = "V1";
    f.scope = {"default"};
    f.kdf = {"Argon2id", {131072, 3, 4}};
    f.salt = {7, 200};
    f.wrapped_master_key = {"V1", "XCdtZhq42Opxh8769", {1, 2}, {3}, std::nullopt};
    return f;
}

// Compared byte for byte, so key order, two-space indentation, byte strings as arrays of numbers
// and the missing final newline are all part of the format.
const char* kGolden = R"({
  "version": "V1",
  "scope": {
    "profile_id": "default"
  },
  "kdf": {
    "alg": "Argon2id",
    "params": {
      "mem_kib": 131072,
      "iters": 3,
      "parallelism": 4
    }
  },
  "salt": [
    7,
    200
  ],
  "wrapped_master_key": {
    "version": "V1",
    "aead": "XCdtZhq42Opxh8769",
    "nonce": [
      1,
      2
    ],
    "ciphertext": [
      3
    ]
  },
  "created_at": null,
  "updated_at": null
})";

// Turns success and failure into one string, so that both can be expected in the same way and a
// mismatch prints the actual error. It also accepts results without a value, such as those of
// store_now and remove_now.
template <class T>
std::string err(const std::expected<T, EncryptionError>& r) {
    return r ? "loaded" : r.error().to_string();
}

}  // namespace

TEST(KeySlotStore, GoldenFileRoundTripAndMode) {
    td_test::TempDir tmp;
    FileKeySlotStore store(FileKeySlotStore::path_for_vault(tmp / "vault"));
    // A path that already ends in the key slot's file name is kept as it is; otherwise the name is
    // appended, as for "vault" above.
    EXPECT_EQ(FileKeySlotStore::path_for_vault(tmp / "x/keyslot.json"), tmp / "x/keyslot.json");
    EXPECT_EQ(err(store.load_now()), "key material not found");
    // Removing a key slot that does not exist succeeds, while loading it is an error.
    EXPECT_TRUE(store.remove_now());

    ASSERT_TRUE(td_infra_test::run(store.store(sample())));
    EXPECT_EQ(td_test::read_file(tmp / "vault/keyslot.json"), kGolden);
    EXPECT_EQ(td_test::file_mode(tmp / "vault/keyslot.json"), 0600u);
    // Nothing has created the vault directory before the store, so the store made it, with access
    // for the owner alone.
    EXPECT_EQ(td_test::file_mode(tmp / "vault"), 0700u);
    EXPECT_FALSE(sfs::exists(tmp / "vault/keyslot.json.tmp"));
    auto back = td_infra_test::run(store.load());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());

    // A leftover temporary neither disturbs loading nor survives the next store.
    td_test::write_file(tmp / "vault/keyslot.json.tmp", "garbage");
    EXPECT_TRUE(store.load_now());
    ASSERT_TRUE(store.store_now(sample()));
    EXPECT_FALSE(sfs::exists(tmp / "vault/keyslot.json.tmp"));

    ASSERT_TRUE(store.remove_now());
    EXPECT_FALSE(sfs::exists(tmp / "vault/keyslot.json"));
}

TEST(KeySlotStore, ReadingRules) {
    td_test::TempDir tmp;
    FileKeySlotStore store(tmp / "keyslot.json");
    std::string golden = kGolden;
    // Returns a changed copy and leaves golden alone. The text in from must occur in golden:
    // otherwise find gives npos and the string's replace throws, so a mistyped fragment cannot
    // pass as an unchanged file.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = golden;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char* name;
        std::string content;
        std::string result;
    };
    // Unknown keys and absent times are accepted, and so is white space after the object, but a
    // second JSON value there is not. Bytes that are not UTF-8 count as an I/O failure, whereas
    // malformed JSON, wrong types and impossible dates count as corrupt.
    const std::vector<Case> cases = {
        {"empty", "", "key material is corrupt"},
        {"empty object", "{}", "key material is corrupt"},
        {"base64 salt", replace("\"salt\": [\n    7,\n    200\n  ]", "\"salt\": \"B8g=\""), "key material is corrupt"},
        {"not utf-8", std::string("{\"version\": \"\xff\"}"), "I/O failure during key material access"},
        {"extra key", replace("\"created_at\": null", "\"extra\": 1, \"created_at\": null"), "loaded"},
        {"times absent", replace(",\n  \"created_at\": null,\n  \"updated_at\": null", ""), "loaded"},
        {"offset time", replace("\"created_at\": null", "\"created_at\": \"2024-05-01T10:00:00+02:00\""), "loaded"},
        {"month 13", replace("\"created_at\": null", "\"created_at\": \"2024-13-01T10:00:00Z\""), "key material is corrupt"},
        {"trailing space", golden + "\n  ", "loaded"},
        {"trailing object", golden + "{}", "key material is corrupt"},
    };
    for (const auto& c : cases) {
        td_test::write_file(tmp / "keyslot.json", c.content);
        EXPECT_EQ(err(store.load_now()), c.result) << c.name;
    }
    td_test::write_file(tmp / "keyslot.json",
                        replace("\"created_at\": null", "\"created_at\": \"2024-05-01T10:00:00+02:00\""));
    auto loaded = store.load_now();
    ASSERT_TRUE(loaded);
    // The offset is applied on reading: 10:00 at +02:00 becomes 08:00 UTC.
    EXPECT_EQ(loaded->created_at->at.to_rfc3339(), "2024-05-01T08:00:00Z");
    // The extra key and the time vanish at the next store.
    ASSERT_TRUE(store.store_now(sample()));
    EXPECT_EQ(td_test::read_file(tmp / "keyslot.json"), kGolden);
}

TEST(KeySlotStore, DirectoryAtTheConfiguredPathIsNeverRemovedWithItsContents) {
    td_test::TempDir tmp;
    sfs::create_directories(tmp / "keyslot.json");
    FileKeySlotStore store(tmp / "keyslot.json");
    td_test::write_file(tmp / "keyslot.json/keyslot.json", kGolden);
    EXPECT_TRUE(store.load_now()) << "reads the file inside the directory";
    // With a directory at the path, removal deletes the key slot inside it and then the directory,
    // which is empty by then.
    ASSERT_TRUE(store.remove_now());
    EXPECT_FALSE(sfs::exists(tmp / "keyslot.json")) << "the emptied directory goes";

    // The path naming the vault by mistake: storing fails and deletes nothing, deleting takes
    // only the key slot.
    sfs::create_directories(tmp / "vault");
    td_test::write_file(tmp / "vault/tandrel.db", "db");
    td_test::write_file(tmp / "vault/keyslot.json", kGolden);
    FileKeySlotStore vault(tmp / "vault");
    EXPECT_EQ(err(vault.store_now(sample())), "I/O failure during key material access");
    EXPECT_EQ(td_test::read_file(tmp / "vault/tandrel.db"), "db");
    EXPECT_EQ(td_test::read_file(tmp / "vault/keyslot.json"), kGolden);
    // The directory still holds the database and cannot go, hence the error. The key slot has been
    // deleted all the same, so an error here does not mean that nothing was removed.
    EXPECT_EQ(err(vault.remove_now()), "I/O failure during key material access");
    EXPECT_EQ(td_test::read_file(tmp / "vault/tandrel.db"), "db");
    EXPECT_FALSE(sfs::exists(tmp / "vault/keyslot.json"));

    // A link to a directory is replaced by the file; the directory it pointed to is kept.
    sfs::create_directories(tmp / "elsewhere");
    td_test::write_file(tmp / "elsewhere/keep", "x");
    sfs::create_directory_symlink(tmp / "elsewhere", tmp / "link");
    FileKeySlotStore linked(tmp / "link");
    ASSERT_TRUE(linked.store_now(sample()));
    EXPECT_TRUE(sfs::exists(tmp / "elsewhere/keep"));
    // symlink_status does not follow links, so this proves that the path is now a file itself and
    // not a link to one.
    EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(tmp / "link")));
}

}  // namespace fs_key_slot_store_test

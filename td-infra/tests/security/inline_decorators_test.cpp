/*
 * Checks the wrappers that seal inline clipboard data and entry titles on their way into SQLite
 * and open them again on reading. The fixture puts each wrapper over a plain repository and gives
 * them all one cipher, which takes its key from the fixture's session; replacing or clearing the
 * session's key therefore changes what every wrapper can do next. The tests write through a
 * wrapper, look at the stored row with the sqlite3 tool or the plain repository, and then read
 * through a wrapper again.
 */
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"

#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "td_core/security/key_records_json.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_test/child_process.hpp"

namespace security_inline_decorators_test {

using namespace td_core::clipboard;
using namespace td_infra::db::repositories;
using td_infra::db::testing::block_on;
using td_core::EntryId;
using td_core::EventId;
using td_core::RepresentationId;
namespace sec = td_infra::security;
using Bytes = std::vector<std::uint8_t>;

namespace {

SnapshotRepresentation rep(std::string id, std::optional<Bytes> inline_data, PayloadState state) {
    // value() throws if create refuses the arguments, so a bad fixture value fails the test
    // instead of going unnoticed.
    return SnapshotRepresentation::create(RepresentationId(id), "fmt", "text/plain", 5, std::move(inline_data),
                                          std::nullopt, std::move(state), std::nullopt)
        .value();
}

ClipboardEvent event(std::string id) {
    // Time, device and hash are the same for every event, so events differ by id alone.
    return ClipboardEvent{EventId(id), 1000, td_core::DeviceId("dev"), SnapshotHash(HashBytes{})};
}

td_core::MasterKey key_of(std::uint8_t v) {
    std::array<std::uint8_t, 32> a;
    a.fill(v);
    return td_core::MasterKey(a);
}

class InlineDecorators : public td_infra::db::testing::MigratedDb {
protected:
    // The cipher was built from the session before this body runs and still sees the key, because
    // it works through the session's shared slot.
    InlineDecorators() { session.set_master_key(key_of(1)); }

    // Runs SQL on the database file from a separate process, past the repositories and the cipher,
    // so it shows and changes what is really stored. A failing command is recorded as a test
    // failure, but its output is still returned.
    std::string sqlite(const std::string& sql) {
        td_test::ChildOptions o;
        o.argv = {"/usr/bin/sqlite3", (dir / "tandrel.db").string(), sql};
        auto r = td_test::run_child(o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    // Members are built in the order they are declared: the cipher needs the session, and the
    // wrappers need the repositories and the cipher, so this order must be kept.
    td_infra::security::session::EncryptionSession session;
    std::shared_ptr<sec::blob_cipher_adapter::BlobCipherAdapter> cipher =
        std::make_shared<sec::blob_cipher_adapter::BlobCipherAdapter>(session);
    std::shared_ptr<SqliteClipboardEventRepository> db_events = std::make_shared<SqliteClipboardEventRepository>(*pool);
    std::shared_ptr<SqliteRepresentationRepository> db_reps = std::make_shared<SqliteRepresentationRepository>(*pool);
    std::shared_ptr<SqliteClipboardEntryRepository> db_entries = std::make_shared<SqliteClipboardEntryRepository>(*pool);
    sec::encrypting_clipboard_event_writer::EncryptingClipboardEventWriter writer{db_events, cipher};
    sec::decrypting_representation_repo::DecryptingRepresentationRepository reader{db_reps, cipher};
    sec::encrypting_entry_repository::EncryptingEntryRepository entries{db_entries, cipher};
};

}  // namespace

TEST_F(InlineDecorators, InlineDataIsSealedAtRestAndOpenedOnRead) {
    if (!td_test::have_tool("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    // The three rows cover data in the Inline state, data in the Staged state and no data at all.
    ASSERT_TRUE(block_on(writer.insert_event(
        event("e1"), {rep("r1", Bytes{'h', 'e', 'l', 'l', 'o'}, PayloadState::Kind::Inline),
                      rep("r2", Bytes{'p', 'r', 'e', 'v'}, PayloadState::Kind::Staged),
                      rep("r3", std::nullopt, PayloadState::Kind::Staged)})));

    const std::string stored = sqlite("SELECT CAST(inline_data AS TEXT) FROM clipboard_snapshot_representation WHERE id='r1';");
    // The sqlite3 tool ends the row with a newline, which is cut off before the JSON is parsed.
    auto record = td_core::encrypted_blob_from_json(stored.substr(0, stored.find('\n')));
    ASSERT_TRUE(record) << stored;
    // Five bytes of text plus the 16-byte Poly1305 tag.
    EXPECT_EQ(record->ciphertext.size(), 5u + 16u);
    EXPECT_EQ(stored.find("hello"), std::string::npos);

    auto one = block_on(reader.get_representation(EventId("e1"), RepresentationId("r1")));
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(*(*one)->inline_data(), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // Sealed for another event (the row moved): the associated data no longer matches.
    sqlite("INSERT INTO clipboard_event SELECT 'e9', captured_at_ms, source_device, snapshot_hash FROM clipboard_event WHERE event_id='e1';"
           "UPDATE clipboard_snapshot_representation SET event_id='e9' WHERE id='r1';");
    // Key and ciphertext are unchanged; only the event id that goes into the associated data
    // differs, e9 instead of e1.
    auto moved = block_on(reader.get_representation(EventId("e9"), RepresentationId("r1")));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message(), "failed to decrypt inline_data");
    // Moves the row back under the event it was sealed for, so that the list read below can open
    // it.
    sqlite("UPDATE clipboard_snapshot_representation SET event_id='e1' WHERE id='r1';");
    auto all = block_on(reader.get_representations_for_event(EventId("e1")));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ(*(*all)[1].inline_data(), (Bytes{'p', 'r', 'e', 'v'}));
    // A row without data has nothing to open and comes back without data, not as an error.
    EXPECT_FALSE((*all)[2].inline_data());
    // By id the event is unknown: the sealed bytes come back as stored.
    auto by_id = block_on(reader.get_representation_by_id(RepresentationId("r1")));
    // The stored form is a JSON record, so parsing it with success shows that the bytes were not
    // opened on the way.
    EXPECT_TRUE(td_core::encrypted_blob_from_json(
        std::string((*by_id)->inline_data()->begin(), (*by_id)->inline_data()->end())));
}

// Takes the session through three states after the first writes: the right key, another key, and
// no key.
TEST_F(InlineDecorators, ForeignKeyLegacyRowsAndLockedSession) {
    ASSERT_TRUE(block_on(writer.insert_event(event("e1"), {rep("r1", Bytes{'x'}, PayloadState::Kind::Inline)})));
    // A row written before encryption (plaintext) in the same event.
    ASSERT_TRUE(block_on(db_events->insert_event(event("e2"), {rep("legacy", Bytes{'o', 'l', 'd'}, PayloadState::Kind::Inline)})));

    // r1 was sealed under key_of(1), set by the fixture; from here the cipher works with key_of(2)
    // and cannot open it.
    session.set_master_key(key_of(2));
    // The list read succeeds although r1 cannot be opened and marks that row as failed, whereas
    // get_representation returned an error for the moved row in the test above. One unreadable row
    // thus does not hide the rest of its event.
    auto all = block_on(reader.get_representations_for_event(EventId("e1")));
    ASSERT_TRUE(all);
    const auto& r = (*all)[0];
    EXPECT_EQ(r.payload_state(), PayloadState::failed(sec::decrypting_representation_repo::kUndecryptable));
    EXPECT_FALSE(r.inline_data()) << "sealed bytes are never handed out as content";
    // Nothing was written back.
    auto raw = block_on(db_reps->get_representation_by_id(RepresentationId("r1")));
    // The plain repository still reports Inline, so the failed state exists only in the value
    // handed to the caller and the row opens again once the right key is back.
    EXPECT_EQ((*raw)->payload_state(), PayloadState(PayloadState::Kind::Inline));

    auto legacy = block_on(reader.get_representations_for_event(EventId("e2")));
    // Bytes that are not a sealed record are passed through as they are, whatever key the session
    // holds.
    EXPECT_EQ(*(*legacy)[0].inline_data(), (Bytes{'o', 'l', 'd'}));

    session.clear();
    // Without a key the write is refused; falling back to storing the plaintext would be wrong.
    auto refused = block_on(writer.insert_event(event("e3"), {rep("r9", Bytes{'y'}, PayloadState::Kind::Inline)}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to encrypt inline_data");
    // Asks the plain repository, which would show the row whether it had been stored sealed or in
    // plaintext.
    EXPECT_FALSE(block_on(db_reps->get_representation_by_id(RepresentationId("r9")))->has_value());
    // With no inline data there is nothing to seal, so this write needs no key and succeeds while
    // the session is locked.
    EXPECT_TRUE(block_on(writer.insert_event(event("e4"), {rep("r10", std::nullopt, PayloadState::Kind::Staged)})));
}

TEST_F(InlineDecorators, EntryTitlesAreSealed) {
    if (!td_test::have_tool("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    ASSERT_TRUE(block_on(writer.insert_event(event("e1"), {rep("r1", Bytes{'x'}, PayloadState::Kind::Inline)})));
    ClipboardSelection sel;
    sel.entry_id = EntryId("n1");
    // All three roles point at r1, the only representation the event has.
    sel.primary_rep_id = sel.preview_rep_id = sel.paste_rep_id = RepresentationId("r1");
    ASSERT_TRUE(block_on(entries.save_entry(ClipboardEntry{EntryId("n1"), EventId("e1"), 5, 5, "my password", 1}, sel)));
    const std::string stored = sqlite("SELECT title FROM clipboard_entry WHERE entry_id='n1';");
    // The title must not be found in the raw column, and the next check shows that a sealed record
    // stands in its place.
    EXPECT_EQ(stored.find("my password"), std::string::npos);
    EXPECT_TRUE(td_core::encrypted_blob_from_json(stored.substr(0, stored.find('\n'))));

    // Reading one entry and listing entries must both open the title.
    EXPECT_EQ(*(*block_on(entries.get_entry(EntryId("n1"))))->title, "my password");
    EXPECT_EQ(*(*block_on(entries.list_entries(10, 0)))[0].title, "my password");

    session.clear();
    // Only the title depends on the key; the rest of the entry is still returned.
    auto locked = block_on(entries.get_entry(EntryId("n1")));
    ASSERT_TRUE(locked && *locked);
    EXPECT_FALSE((*locked)->title) << "a locked session hides the title instead of failing the read";
}

}  // namespace security_inline_decorators_test

/*
 * Tests the clipboard history repositories together on one migrated database. Data goes in as an
 * event with its representations, then as an entry with its selection that points back to them;
 * foreign keys impose that order, and the reverse one on removal. The tests follow this path, then
 * check that failed writes leave nothing behind, how damaged rows are reported, and that
 * conditional updates have one winner among racing threads. Plain SQL on a pooled connection
 * serves to set up rows that the repositories would refuse and to look at what they stored.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db_test_support.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"

namespace db_clipboard_history_test {

using namespace td_infra::db;
using namespace td_infra::db::testing;
using namespace td_infra::db::repositories;
using namespace td_core::clipboard;
using td_core::BlobId;
using td_core::EntryId;
using td_core::EventId;
using td_core::RepresentationId;

namespace {

// The format id is derived from the id, and the size is 3 whatever the inline data holds. create()
// can refuse a combination of fields; value() then throws and the test fails at once.
SnapshotRepresentation rep(std::string id, std::optional<td_core::Bytes> inline_data, PayloadState state,
                           std::optional<std::string> last_error = std::nullopt,
                           std::optional<std::string> mime = "text/plain") {
    return SnapshotRepresentation::create(RepresentationId(id), "fmt-" + id, std::move(mime), 3, std::move(inline_data),
                                          std::nullopt, std::move(state), std::move(last_error))
        .value();
}

// hash_byte fills the whole snapshot hash, so events given the same byte share a hash even when
// their ids differ. Those that leave it out share one too.
ClipboardEvent event(std::string id, std::uint8_t hash_byte = 0) {
    HashBytes h{};
    h.fill(hash_byte);
    return ClipboardEvent{EventId(id), 1000, td_core::DeviceId("dev"), SnapshotHash(h)};
}

// The title repeats the id, so a test can tell from the stored row which call wrote it.
ClipboardEntry entry(std::string id, std::string event_id, std::int64_t active) {
    return ClipboardEntry{EntryId(id), EventId(event_id), 5, active, "title " + id, 42};
}

// Preview and paste point at the primary representation, so a test has to supply only ids that it
// has stored. Fields not set here keep their defaults.
ClipboardSelection selection(std::string entry_id, std::string primary, std::vector<std::string> secondary = {}) {
    ClipboardSelection s;
    s.entry_id = EntryId(entry_id);
    s.primary_rep_id = RepresentationId(primary);
    for (auto& id : secondary) s.secondary_rep_ids.emplace_back(id);
    s.preview_rep_id = RepresentationId(primary);
    s.paste_rep_id = RepresentationId(primary);
    return s;
}

class ClipboardRepos : public MigratedDb {
protected:
    // One event with one inline representation "<id>-r" and its entry.
    void store(const std::string& id, std::int64_t active, std::uint8_t hash_byte = 0) {
        // The event goes first because the entry and its selection refer to it and to its
        // representation. A failed assertion ends only this helper, not the test that called it.
        ASSERT_TRUE(block_on(events.insert_event(event("ev-" + id, hash_byte),
                                                  {rep(id + "-r", td_core::Bytes{1}, PayloadState::Kind::Inline)})));
        ASSERT_TRUE(block_on(entries.save_entry(entry(id, "ev-" + id, active), selection(id, id + "-r"))));
    }
    // Returns the ids in page order, so tests can check sorting and paging with a single
    // comparison.
    std::vector<std::string> listed(std::uint64_t limit, std::uint64_t offset) {
        std::vector<std::string> out;
        auto page = block_on(entries.list_entries(limit, offset)).value();
        for (const auto& e : page) out.push_back(e.entry_id.str());
        return out;
    }

    // All repositories draw on the same pool, so what one writes the others can read.
    SqliteClipboardEntryRepository entries{*pool};
    SqliteClipboardEventRepository events{*pool};
    SqliteRepresentationRepository reps{*pool};
    SqliteClipboardSelectionRepository selections{*pool};
    SqliteThumbnailRepository thumbnails{*pool};
};

}  // namespace

TEST_F(ClipboardRepos, CaptureShapedFlow) {
    // The three representations cover inline data, a staged one with neither data nor MIME type,
    // and a failed one whose state and last error agree.
    ASSERT_TRUE(block_on(events.insert_event(
        event("ev1", 7), {rep("a", td_core::Bytes{1, 2}, PayloadState::Kind::Inline),
                          rep("b", std::nullopt, PayloadState::Kind::Staged, std::nullopt, std::nullopt),
                          rep("c", std::nullopt, PayloadState::failed("boom"), "boom")})));
    ASSERT_TRUE(block_on(entries.save_entry(entry("n1", "ev1", 10), selection("n1", "a", {"b", "c"}))));

    EXPECT_EQ(block_on(entries.get_entry(EntryId("n1"))).value(), entry("n1", "ev1", 10));
    EXPECT_EQ(block_on(selections.get_selection(EntryId("n1"))).value(), selection("n1", "a", {"b", "c"}));
    auto stored = block_on(reps.get_representations_for_event(EventId("ev1"))).value();
    // The indexes below rely on the rows coming back as a, b, c, the order in which they were
    // given.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].id().str(), "a");
    EXPECT_EQ(stored[2].payload_state(), PayloadState::failed("boom"));
    EXPECT_EQ(stored[1].mime_type(), std::nullopt);

    EXPECT_EQ(listed(50, 0), std::vector<std::string>{"n1"});
    // The result tells whether an entry was found; the active time is then 99 instead of 10.
    EXPECT_TRUE(block_on(entries.touch_entry(EntryId("n1"), 99)).value());
    EXPECT_EQ(block_on(entries.get_entry(EntryId("n1")))->value().active_time_ms, 99);

    const std::string hash = event("ev1", 7).snapshot_hash.to_string();
    EXPECT_EQ(block_on(entries.find_entry_by_snapshot_hash(hash)).value(), EntryId("n1"));

    // The event cannot go while its entry exists.
    EXPECT_EQ(block_on(events.delete_event(EventId("ev1"))).error().message(), "FOREIGN KEY constraint failed");
    // The refused deletion took nothing with it: all three representations are still there.
    EXPECT_EQ(block_on(reps.get_representations_for_event(EventId("ev1")))->size(), 3u);

    // Deleting the entry takes its selection along but leaves the event and its representations.
    // The hash lookup then finds nothing, because it needs an entry and not just an event.
    EXPECT_EQ(block_on(entries.delete_entry(EntryId("n1"))).value(), 1u);
    EXPECT_EQ(block_on(selections.get_selection(EntryId("n1"))).value(), std::nullopt);
    EXPECT_EQ(block_on(reps.get_representations_for_event(EventId("ev1")))->size(), 3u);
    EXPECT_EQ(block_on(entries.find_entry_by_snapshot_hash(hash)).value(), std::nullopt);
    // Deleting again succeeds and says it removed nothing.
    EXPECT_EQ(block_on(entries.delete_entry(EntryId("n1"))).value(), 0u);

    // With the entry gone the foreign key no longer holds the event back, and its representations
    // go with it. A repeated deletion succeeds as well.
    ASSERT_TRUE(block_on(events.delete_event(EventId("ev1"))));
    EXPECT_TRUE(block_on(reps.get_representations_for_event(EventId("ev1")))->empty());
    EXPECT_TRUE(block_on(events.delete_event(EventId("ev1"))));
}

TEST_F(ClipboardRepos, ListingPagesByActiveTimeAndTouchReorders) {
    // Stored out of order, so the listing has to sort by active time, latest first, and cannot
    // lean on insertion order.
    store("t10", 10, 1);
    store("t30", 30, 2);
    store("t20", 20, 3);
    EXPECT_EQ(listed(2, 0), (std::vector<std::string>{"t30", "t20"}));
    // An offset of 2 skips t30 and t20, leaving a short last page; an offset equal to the number
    // of entries gives an empty page, not an error.
    EXPECT_EQ(listed(2, 2), (std::vector<std::string>{"t10"}));
    EXPECT_TRUE(listed(2, 3).empty());
    // 40 is above the 30 of t30, so the entry that was last moves to the front.
    EXPECT_TRUE(block_on(entries.touch_entry(EntryId("t10"), 40)).value());
    EXPECT_EQ(listed(1, 0), (std::vector<std::string>{"t10"}));
    // Touching an unknown entry is a successful call that returns false.
    EXPECT_FALSE(block_on(entries.touch_entry(EntryId("nope"), 50)).value());
    EXPECT_EQ(block_on(entries.get_entry(EntryId("nope"))).value(), std::nullopt);
}

TEST_F(ClipboardRepos, SaveEntryFailuresStoreNeitherRow) {
    // Leaves one good entry and selection behind; the counts after the loop are measured against
    // it.
    store("n1", 1);
    struct Case {
        const char* name;
        ClipboardEntry entry;
        ClipboardSelection selection;
        const char* error;
    };
    // The first four cases fail on the entry's own row. In the last one the entry is acceptable,
    // since ev-x is free, and only the selection's primary id breaks a foreign key, so the entry
    // must be undone along with it.
    const Case cases[] = {
        {"same entry again", entry("n1", "ev-n1", 1), selection("n1", "n1-r"),
         "UNIQUE constraint failed: clipboard_entry.event_id"},
        {"same entry id for another event", entry("n1", "ev-x", 1), selection("n1", "n1-r"),
         "UNIQUE constraint failed: clipboard_entry.entry_id"},
        {"second entry of the event", entry("n2", "ev-n1", 1), selection("n2", "n1-r"),
         "UNIQUE constraint failed: clipboard_entry.event_id"},
        {"unknown event", entry("n3", "ev-none", 1), selection("n3", "n1-r"), "FOREIGN KEY constraint failed"},
        {"missing primary representation", entry("n4", "ev-x", 1), selection("n4", "missing"),
         "FOREIGN KEY constraint failed"},
    };
    // ev-x must exist before the loop: without it, two of the cases would no longer fail for the
    // reason they name.
    ASSERT_TRUE(block_on(events.insert_event(event("ev-x", 9), {})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = block_on(entries.save_entry(c.entry, c.selection));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto conn = pool->get().value();
    // One row in each table, with the title still "title n1", means that the refused calls neither
    // added nor changed anything.
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM clipboard_entry"), 1);
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM clipboard_selection"), 1);
    EXPECT_EQ(text(*conn, "SELECT title FROM clipboard_entry"), "title n1");

    // Secondary ids have no foreign key; they are joined by single commas.
    ASSERT_TRUE(block_on(entries.save_entry(entry("n5", "ev-x", 1), selection("n5", "n1-r", {"ghost", "other"}))));
    EXPECT_EQ(text(*conn, "SELECT secondary_rep_ids FROM clipboard_selection WHERE entry_id = 'n5'"), "ghost,other");
    // The expected text is three values run together: an empty string in quotes, pinned as 0, and
    // NULL. quote() is needed because joining a plain NULL with || would make the whole result
    // NULL.
    EXPECT_EQ(text(*conn, "SELECT quote(secondary_rep_ids) || pinned || quote(deleted_at_ms) FROM clipboard_selection "
                          "JOIN clipboard_entry USING (entry_id) WHERE entry_id = 'n1'"),
              "''0NULL");
}

TEST_F(ClipboardRepos, FindBySnapshotHashLooksAtEveryEventWithThatHash) {
    // Two events share the hash; only the second has an entry.
    ASSERT_TRUE(block_on(events.insert_event(event("ev-a", 5), {})));
    ASSERT_TRUE(block_on(events.insert_event(event("ev-b", 5), {rep("r", td_core::Bytes{1}, PayloadState::Kind::Inline)})));
    ASSERT_TRUE(block_on(entries.save_entry(entry("n", "ev-b", 1), selection("n", "r"))));
    // This event is never stored; it only supplies the hash text, which depends on the byte 5 and
    // not on the id.
    const auto hash = event("x", 5).snapshot_hash.to_string();
    EXPECT_EQ(block_on(entries.find_entry_by_snapshot_hash(hash)).value(), EntryId("n"));
    // The byte 6 gives a hash that no event has, and that is an empty result, not an error.
    EXPECT_EQ(block_on(entries.find_entry_by_snapshot_hash(event("x", 6).snapshot_hash.to_string())).value(),
              std::nullopt);
}

TEST_F(ClipboardRepos, InsertEventIsAllOrNothingAndStoresRowsAsGiven) {
    ASSERT_TRUE(block_on(events.insert_event(event("ev0"), {})));
    auto conn = pool->get().value();
    EXPECT_EQ(text(*conn, "SELECT snapshot_hash FROM clipboard_event WHERE event_id = 'ev0'"),
              "blake3v1:" + std::string(64, '0'));

    // The event id is taken, so its representation z must not be stored either; the count of 0
    // below covers it.
    auto dup_event = block_on(events.insert_event(event("ev0"), {rep("z", td_core::Bytes{1}, PayloadState::Kind::Inline)}));
    EXPECT_EQ(dup_event.error().message(), "UNIQUE constraint failed: clipboard_event.event_id");
    // The clash comes only with the third representation, after the event, a and b were
    // acceptable. One event and no representations afterwards show that everything was rolled back
    // together.
    auto dup_rep = block_on(events.insert_event(
        event("ev1"), {rep("a", td_core::Bytes{1}, PayloadState::Kind::Inline),
                       rep("b", td_core::Bytes{1}, PayloadState::Kind::Inline),
                       rep("a", td_core::Bytes{1}, PayloadState::Kind::Inline)}));
    EXPECT_EQ(dup_rep.error().message(), "UNIQUE constraint failed: clipboard_snapshot_representation.id");
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM clipboard_event"), 1);
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM clipboard_snapshot_representation"), 0);

    // A Failed state writes its own message; other states their record's last error.
    auto lost = SnapshotRepresentation::create(RepresentationId("l"), "f", std::nullopt, 0, std::nullopt, std::nullopt,
                                               PayloadState::Kind::Lost, "spool ttl expired")
                    .value();
    ASSERT_TRUE(block_on(events.insert_event(event("ev2"), {rep("f", std::nullopt, PayloadState::failed("M"), "M"), lost})));
    // ifnull keeps a row visible when it has no message: id || NULL would be NULL, and
    // group_concat leaves NULLs out.
    EXPECT_EQ(text(*conn, "SELECT group_concat(id || '=' || payload_state || ':' || ifnull(last_error, '-'), ' ') "
                          "FROM clipboard_snapshot_representation WHERE event_id = 'ev2'"),
              "f=Failed:M l=Lost:spool ttl expired");
}

// Rows written behind the repository's back, and what reading them gives.
TEST_F(ClipboardRepos, RowMappingOfPayloadStates) {
    auto conn = pool->get().value();
    // The schema accepts a Failed row without last_error and an Inline row without data, so it
    // falls to the reader to notice them. 'lower' goes in with a valid state and is altered
    // afterwards.
    exec(*conn, R"(
        INSERT INTO clipboard_event VALUES ('e', 1, 'd', 'h');
        INSERT INTO blob (blob_id, storage_path, storage_backend, size_bytes, content_hash, created_at_ms)
            VALUES ('b', '/p', 'local_fs', 1, 'blake3v1:x', 1);
        INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, inline_data, blob_id, payload_state, last_error) VALUES
            ('failed-null', 'e', 'f', 1, NULL, NULL, 'Failed', NULL),
            ('lower', 'e', 'f', 1, NULL, NULL, 'Staged', NULL),
            ('inline-empty', 'e', 'f', 1, NULL, NULL, 'Inline', NULL),
            ('staged-empty', 'e', 'f', 1, NULL, NULL, 'Staged', NULL),
            ('blob-ready', 'e', 'f', 1, NULL, 'b', 'BlobReady', NULL);
        UPDATE clipboard_snapshot_representation SET payload_state = 'Staged' WHERE id = 'lower';
    )");
    // CHECK refuses lower case, so corrupt the text through a writable schema-free path.
    exec(*conn, "PRAGMA ignore_check_constraints = ON; UPDATE clipboard_snapshot_representation SET payload_state = "
                "'staged' WHERE id = 'lower'; PRAGMA ignore_check_constraints = OFF;");
    struct Case {
        const char* id;
        const char* error;  // empty: reads fine
    };
    // Each refusal names the state and the field it lacks. Staged needs neither data nor blob, and
    // BlobReady is satisfied by the blob id alone.
    const Case cases[] = {
        {"failed-null", "payload_state Failed requires last_error"},
        {"lower", "unknown payload_state: staged"},
        {"inline-empty", "payload_state Inline requires inline_data"},
        {"staged-empty", ""},
        {"blob-ready", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = block_on(reps.get_representation_by_id(RepresentationId(c.id)));
        if (*c.error == '\0') {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            // The result is an optional inside an expected, so a row that was read fine must also
            // be present.
            EXPECT_TRUE(r->has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // One bad row fails the whole list.
    EXPECT_FALSE(block_on(reps.get_representations_for_event(EventId("e"))).has_value());
    // A blob row's deletion leaves BlobReady without blob id, which cannot be read.
    exec(*conn, "DELETE FROM blob");
    // The same row was readable in the loop above; only the loss of its blob id makes it fail now.
    EXPECT_EQ(block_on(reps.get_representation_by_id(RepresentationId("blob-ready"))).error().message(),
              "payload_state BlobReady requires blob_id");
    // The representation exists but belongs to event 'e', so asking with another event finds
    // nothing: both ids have to match.
    EXPECT_EQ(block_on(reps.get_representation(EventId("other"), RepresentationId("staged-empty"))).value(), std::nullopt);
    EXPECT_EQ(block_on(reps.get_representation_by_blob_id(BlobId("none"))).value(), std::nullopt);
}

TEST_F(ClipboardRepos, BlobIdUpdates) {
    auto conn = pool->get().value();
    // Row r has neither data nor blob and can take a blob id, while i holds inline data and
    // cannot. The two blobs may share a path, but their content hashes have to differ.
    exec(*conn, R"(
        INSERT INTO clipboard_event VALUES ('e', 1, 'd', 'h');
        INSERT INTO blob (blob_id, storage_path, storage_backend, size_bytes, content_hash, created_at_ms)
            VALUES ('b1', '/p', 'local_fs', 1, 'blake3v1:1', 1), ('b2', '/p', 'local_fs', 1, 'blake3v1:2', 1);
        INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, payload_state)
            VALUES ('r', 'e', 'f', 1, 'Processing');
        INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, inline_data, payload_state)
            VALUES ('i', 'e', 'f', 1, x'01', 'Inline');
    )");
    // The first call fills the empty column and returns true. The second finds it filled and
    // returns false, leaving b1 in place. An unknown id gives false as well, so false alone does
    // not tell the two apart.
    EXPECT_TRUE(block_on(reps.update_blob_id_if_none(RepresentationId("r"), BlobId("b1"))).value());
    EXPECT_FALSE(block_on(reps.update_blob_id_if_none(RepresentationId("r"), BlobId("b2"))).value());
    EXPECT_FALSE(block_on(reps.update_blob_id_if_none(RepresentationId("none"), BlobId("b2"))).value());
    EXPECT_EQ(text(*conn, "SELECT blob_id FROM clipboard_snapshot_representation WHERE id = 'r'"), "b1");
    // i has no blob id, so the condition holds and the write reaches the table, where the
    // constraint forbids inline data and a blob together. The conditional update puts "Database
    // error: " before the message; the unconditional one does not.
    EXPECT_EQ(block_on(reps.update_blob_id_if_none(RepresentationId("i"), BlobId("b1"))).error().message(),
              "Database error: CHECK constraint failed: inline_data IS NULL OR blob_id IS NULL");
    EXPECT_EQ(block_on(reps.update_blob_id(RepresentationId("i"), BlobId("b1"))).error().message(),
              "CHECK constraint failed: inline_data IS NULL OR blob_id IS NULL");
    EXPECT_EQ(block_on(reps.update_blob_id(RepresentationId("r"), BlobId("nope"))).error().message(),
              "FOREIGN KEY constraint failed");
    // These updates do not report whether a row matched: an unknown id counts as success.
    EXPECT_TRUE(block_on(reps.update_blob_id(RepresentationId("none"), BlobId("b1"))));
    EXPECT_TRUE(block_on(reps.update_mime_type(RepresentationId("r"), "image/png")));
    EXPECT_TRUE(block_on(reps.update_mime_type(RepresentationId("none"), "image/png")));
    // Finding r through b1 also shows that the refused change to "nope" left its blob id alone.
    EXPECT_EQ(block_on(reps.get_representation_by_blob_id(BlobId("b1")))->value().mime_type(), "image/png");
}

TEST_F(ClipboardRepos, ProcessingResultTransitionsAndRefusals) {
    auto conn = pool->get().value();
    // One row for each starting point: p is Processing with inline data and an old error, s is
    // Staged, q is Processing with nothing else, and i is Inline.
    exec(*conn, R"(
        INSERT INTO clipboard_event VALUES ('e', 1, 'd', 'h');
        INSERT INTO blob (blob_id, storage_path, storage_backend, size_bytes, content_hash, created_at_ms)
            VALUES ('b1', '/p', 'local_fs', 1, 'blake3v1:1', 1);
        INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, inline_data, payload_state, last_error)
            VALUES ('p', 'e', 'f', 1, x'0102', 'Processing', 'old'), ('s', 'e', 'f', 1, NULL, 'Staged', NULL),
                   ('q', 'e', 'f', 1, NULL, 'Processing', NULL), ('i', 'e', 'f', 1, x'01', 'Inline', NULL);
    )");
    using K = PayloadState::Kind;
    // Shortens the calls below. The arguments are the row, the states it may be in now, the blob
    // id, the new state and the error text to store.
    auto update = [&](const char* id, std::vector<PayloadState> expected, std::optional<BlobId> blob, PayloadState to,
                      std::optional<std::string> err) {
        return block_on(reps.update_processing_result(RepresentationId(id), expected, blob, to, err));
    };

    // Moving to BlobReady also removes the inline bytes, which a row may not hold beside a blob
    // id. The old error is cleared because none was passed.
    auto ready = update("p", {K::Processing}, BlobId("b1"), K::BlobReady, std::nullopt).value();
    ASSERT_EQ(ready.kind, ProcessingUpdateOutcome::Kind::Updated);
    EXPECT_EQ(ready.updated->inline_data(), std::nullopt);
    EXPECT_EQ(ready.updated->blob_id(), BlobId("b1"));
    EXPECT_EQ(ready.updated->last_error(), std::nullopt);

    // The text passed as the last argument is what gets stored; the message inside the failed
    // state, "other", is not used.
    auto failed = update("q", {K::Processing}, std::nullopt, PayloadState::failed("other"), "stored text").value();
    EXPECT_EQ(failed.updated->payload_state(), PayloadState::failed("stored text"));

    // Matching one of the expected states is enough: s is Staged, the first of the two.
    auto lost = update("s", {K::Staged, K::Processing}, std::nullopt, K::Lost, "spool ttl expired").value();
    EXPECT_EQ(lost.updated->payload_state(), PayloadState(K::Lost));
    EXPECT_EQ(lost.updated->last_error(), "spool ttl expired");

    // An unknown row is told apart from a row in the wrong state. An empty list of expected states
    // matches no state at all, so it gives a mismatch and does not mean that every state will do.
    EXPECT_EQ(update("none", {K::Staged}, std::nullopt, K::Lost, std::nullopt)->kind,
              ProcessingUpdateOutcome::Kind::NotFound);
    EXPECT_EQ(update("i", {}, std::nullopt, K::Lost, std::nullopt)->kind, ProcessingUpdateOutcome::Kind::StateMismatch);
    EXPECT_EQ(update("i", {K::Staged}, std::nullopt, K::Lost, std::nullopt)->kind,
              ProcessingUpdateOutcome::Kind::StateMismatch);

    // Updates that would leave a row no lookup could read are refused before anything is written.
    struct Refused {
        const char* id;
        std::optional<BlobId> blob;
        PayloadState to;
        std::optional<std::string> err;
        const char* text;
    };
    // Row i does hold inline bytes, yet moving it to Inline together with a blob is refused for
    // want of them: what is judged is the row as it would stand after the update, not as it is
    // now.
    const Refused refused[] = {
        {"i", std::nullopt, PayloadState::failed("x"), std::nullopt, "payload_state Failed requires last_error"},
        {"i", BlobId("b1"), K::Inline, std::nullopt, "payload_state Inline requires inline_data"},
        {"q", std::nullopt, K::BlobReady, std::nullopt, "payload_state BlobReady requires blob_id"},
        {"q", std::nullopt, K::Inline, std::nullopt, "payload_state Inline requires inline_data"},
    };
    // An earlier call left q in Failed. Without this reset its cases would end in StateMismatch
    // and never reach the check of the fields.
    exec(*conn, "UPDATE clipboard_snapshot_representation SET payload_state = 'Processing', last_error = NULL "
                "WHERE id = 'q'");
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        // The expected states cover both i and q, so the state comparison passes and the refusal
        // can come only from the target state's needs.
        auto out = update(r.id, {K::Inline, K::Processing}, r.blob, r.to, r.err);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), r.text);
    }
    // Both rows still have the states they had before the loop, so no refused update was partly
    // written.
    EXPECT_EQ(text(*conn, "SELECT group_concat(payload_state, ',') FROM clipboard_snapshot_representation "
                          "WHERE id IN ('i', 'q') ORDER BY id"),
              "Inline,Processing");
}

TEST_F(ClipboardRepos, CompareAndSetUpdatesHaveExactlyOneWinnerUnderARace) {
    auto conn = pool->get().value();
    // Each kind of update races on its own row, r for the state and s for the blob id, so the
    // outcome of one cannot disturb the other.
    exec(*conn, R"(
        INSERT INTO clipboard_event VALUES ('e', 1, 'd', 'h');
        INSERT INTO blob (blob_id, storage_path, storage_backend, size_bytes, content_hash, created_at_ms)
            VALUES ('b1', '/p', 'local_fs', 1, 'blake3v1:1', 1);
        INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, size_bytes, payload_state)
            VALUES ('r', 'e', 'f', 1, 'Staged'), ('s', 'e', 'f', 1, 'Staged');
    )");
    std::atomic<int> moved{0}, mismatched{0}, set{0}, refused{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        // The lambda captures the counters and the repository by reference, so the threads must be
        // joined before the counters are read and before these locals go out of scope.
        threads.emplace_back([&] {
            auto r = block_on(reps.update_processing_result(RepresentationId("r"), {PayloadState::Kind::Staged},
                                                            std::nullopt, PayloadState::Kind::Processing, std::nullopt));
            // Threads only count, and the checks follow after the join. A NotFound would go into
            // no counter and show up as fewer than 15 mismatches.
            if (!r) ++errors;
            else if (r->kind == ProcessingUpdateOutcome::Kind::Updated) ++moved;
            else if (r->kind == ProcessingUpdateOutcome::Kind::StateMismatch) ++mismatched;
            auto b = block_on(reps.update_blob_id_if_none(RepresentationId("s"), BlobId("b1")));
            if (!b) ++errors;
            else if (*b) ++set;
            else ++refused;
        });
    }
    for (auto& t : threads) t.join();
    // No errors means that contention for the database did not surface as a failed call. Of the 16
    // attempts on each row, one wins and the other 15 learn that they came too late.
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(moved.load(), 1);
    EXPECT_EQ(mismatched.load(), 15);
    EXPECT_EQ(set.load(), 1);
    EXPECT_EQ(refused.load(), 15);
}

TEST_F(ClipboardRepos, SelectionParsingAndErrors) {
    store("n", 1);
    auto conn = pool->get().value();
    struct Case {
        const char* secondary;
        const char* policy;
        std::vector<std::string> ids;
        const char* error;
    };
    // Blank text means no ids, not one empty token, and spaces around an id are dropped. Positions
    // count from 0, so "a," has its empty token at 1, after the comma. The policy version must be
    // exactly "v1"; "V1" is refused.
    const Case cases[] = {
        {"", "v1", {}, ""},
        {"   ", "v1", {}, ""},
        {" a , b,c ", "v1", {"a", "b", "c"}, ""},
        {"a,,b", "v1", {}, "Empty token at position 1 in secondary_rep_ids for entry n"},
        {",a", "v1", {}, "Empty token at position 0 in secondary_rep_ids for entry n"},
        {"a,", "v1", {}, "Empty token at position 1 in secondary_rep_ids for entry n"},
        {"a", "V1", {}, "Invalid policy_version 'V1' for entry n"},
        {"a", "v2", {}, "Invalid policy_version 'v2' for entry n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondary);
        // There is no WHERE because the table holds only the selection of n, which each case
        // overwrites.
        auto s = conn->prepare("UPDATE clipboard_selection SET secondary_rep_ids = ?, policy_version = ?").value();
        ASSERT_TRUE(s.bind_all(c.secondary, c.policy).has_value());
        ASSERT_TRUE(s.execute().has_value());
        auto r = block_on(selections.get_selection(EntryId("n")));
        if (*c.error == '\0') {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            std::vector<std::string> ids;
            for (const auto& id : r->value().secondary_rep_ids) ids.push_back(id.str());
            EXPECT_EQ(ids, c.ids);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    EXPECT_EQ(block_on(selections.get_selection(EntryId("other"))).value(), std::nullopt);
    // Deleting twice succeeds both times, and afterwards the selection reads as absent.
    EXPECT_TRUE(block_on(selections.delete_selection(EntryId("n"))));
    EXPECT_TRUE(block_on(selections.delete_selection(EntryId("n"))));
    EXPECT_EQ(block_on(selections.get_selection(EntryId("n"))).value(), std::nullopt);
}

TEST_F(ClipboardRepos, Thumbnails) {
    // Neither the representation r nor the blob tb was stored, and the MIME type is not a valid
    // one; the insert takes all three as given.
    RepresentationThumbnail t{RepresentationId("r"), BlobId("tb"), "not a mime", 640, 480, 12345, std::nullopt};
    ASSERT_TRUE(block_on(thumbnails.insert_thumbnail(t)));
    EXPECT_EQ(block_on(thumbnails.get_thumbnail(RepresentationId("r"))).value(), t);
    auto again = t;
    // The changed width makes the two versions distinguishable: reading 640 afterwards shows that
    // the refused insert did not overwrite the first row.
    again.original_width = 1;
    EXPECT_EQ(block_on(thumbnails.insert_thumbnail(again)).error().message(),
              "UNIQUE constraint failed: clipboard_representation_thumbnail.representation_id");
    EXPECT_EQ(block_on(thumbnails.get_thumbnail(RepresentationId("r")))->value().original_width, 640);

    // Differs from t only in its id and in having a creation time, so the whole-value comparison
    // checks that 77 is kept.
    auto with_time = t;
    with_time.representation_id = RepresentationId("r2");
    with_time.created_at_ms = 77;
    ASSERT_TRUE(block_on(thumbnails.insert_thumbnail(with_time)));
    EXPECT_EQ(block_on(thumbnails.get_thumbnail(RepresentationId("r2"))).value(), with_time);
    EXPECT_EQ(block_on(thumbnails.get_thumbnail(RepresentationId("none"))).value(), std::nullopt);

    auto conn = pool->get().value();
    // SQLite keeps text that does not look like a number as text even in an integer column, so a
    // wrong type can turn up when the row is read. The reader has to report it, with the column's
    // index counted from 0 and its name.
    exec(*conn, "UPDATE clipboard_representation_thumbnail SET original_width = 'wide' WHERE representation_id = 'r'");
    EXPECT_EQ(block_on(thumbnails.get_thumbnail(RepresentationId("r"))).error().message(),
              "Database error: Invalid column type Text at index: 3, name: original_width");
}

}  // namespace db_clipboard_history_test

/*
 * Exercises deleting one history entry and clearing the whole history over a fake history store.
 * Both use cases are built from the same set of parts, and a test adds the cleanup part it is
 * about: search index, blob store, staged payloads or file cache. The line they draw is that a row
 * that cannot be deleted fails the entry, while a failed cleanup does not. Cleanup of staged
 * copies has to wait until the rows are gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "history_fakes.hpp"
#include "td_application/usecases/clipboard_history/clear_history.hpp"
#include "td_application/usecases/clipboard_history/delete_entry.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"

namespace usecases_delete_and_clear_test {

namespace {

using namespace td_application_test;
using namespace td_application::usecases::clipboard_history;
namespace fs = std::filesystem;

// One object plays both the search index and the blob store, and each of its operations fails.
// Only the two that a deletion uses, remove_entry and untag, are counted, so a count of 2 after
// one deletion means that both were tried.
class FailingIndex final : public td_core::SearchIndexPort, public ports::BlobTransferPort {
    // A coroutine without parameters or a this pointer, so its frame refers to nothing that could
    // go away before it is awaited. The template gives each port method the same error under its
    // own result type.
    template <class T>
    static ports::BlobTransferResult<T> store_gone() {
        co_return std::unexpected(td_core::BlobTransferError{td_core::BlobTransferError::Kind::Internal, "store gone"});
    }

public:
    int calls = 0;
    using SearchError = td_core::SearchIndexError;
    td_core::SearchTask<void> index_entry(const td_core::SearchDocument&, const std::vector<td_core::SearchPosting>&) override {
        co_return std::unexpected(SearchError{SearchError::Kind::Unavailable, {}});
    }
    td_core::SearchTask<void> remove_entry(const EntryId&) override {
        ++calls;
        co_return std::unexpected(SearchError{SearchError::Kind::Internal, "index gone"});
    }
    td_core::SearchTask<td_core::SearchPage> search(td_core::SearchQuery) override {
        co_return std::unexpected(SearchError{SearchError::Kind::Unavailable, {}});
    }
    td_core::SearchTask<void> rebuild(td_core::RebuildCollector, tdlib::async::mpsc::Sender<td_core::RebuildProgress>) override {
        co_return std::unexpected(SearchError{SearchError::Kind::Unavailable, {}});
    }
    td_core::SearchTask<td_core::SearchIndexMeta> get_index_meta() override {
        co_return std::unexpected(SearchError{SearchError::Kind::Unavailable, {}});
    }
    td_core::SearchTask<td_core::CatchUpPage> entries_after(std::int64_t, std::uint32_t) override {
        co_return std::unexpected(SearchError{SearchError::Kind::Unavailable, {}});
    }
    td_core::SearchTask<void> set_caught_up(std::int64_t) override {
        co_return std::unexpected(SearchError{SearchError::Kind::Unavailable, {}});
    }
    ports::BlobTransferResult<void> untag(EntryId) override {
        // This method is not a coroutine itself but hands on the one from store_gone, so the count
        // rises at the call, before the result is awaited.
        ++calls;
        return store_gone<void>();
    }
    ports::BlobTransferResult<td_core::BlobDigest> publish(std::shared_ptr<const td_core::Bytes>, EntryId) override {
        return store_gone<td_core::BlobDigest>();
    }
    ports::BlobTransferResult<td_core::BlobDigest> publish_path(const fs::path&, EntryId) override {
        return store_gone<td_core::BlobDigest>();
    }
    ports::BlobTransferResult<ports::BlobFetchTicket> issue_ticket(const td_core::BlobDigest&) override {
        return store_gone<ports::BlobFetchTicket>();
    }
    ports::BlobTransferResult<std::shared_ptr<const td_core::Bytes>> fetch(const ports::BlobFetchTicket&, EntryId, std::uint64_t,
                                                                           ports::BlobFetchProgressSink*) override {
        return store_gone<std::shared_ptr<const td_core::Bytes>>();
    }
    ports::BlobTransferResult<td_core::BlobDigest> fetch_to_path(const ports::BlobFetchTicket&, EntryId, std::uint64_t, const fs::path&,
                                                                 ports::BlobFetchProgressSink*) override {
        return store_gone<td_core::BlobDigest>();
    }
    ports::BlobTransferResult<bool> has(const td_core::BlobDigest&) override { return store_gone<bool>(); }
    ports::BlobTransferResult<void> tag(const td_core::BlobDigest&, EntryId) override { return store_gone<void>(); }
    std::expected<td_core::BlobDigest, td_core::BlobTransferError> ticket_hash(const ports::BlobFetchTicket&) const override {
        return std::unexpected(td_core::BlobTransferError{td_core::BlobTransferError::Kind::InvalidTicket, {}});
    }
};

// The one fake fills all four history ports, so rows removed through one are seen as gone through
// the others. The optional cleanups start out empty, and a test sets the ones it needs by name.
HistoryDeleteParts parts_of(const std::shared_ptr<FakeHistory>& h) { return {std::nullopt, h, h, h, h, nullptr, nullptr}; }

TEST(DeleteEntry, RemovesRowsAndSurvivesFailingCleanups) {
    auto h = std::make_shared<FakeHistory>();
    // Adding "1" creates the entry "e1" with the event "ev1"; the ids used below follow that
    // pattern.
    h->add("1", rep("r1", "text/plain", "one"));
    h->add("2", rep("r2", "text/plain", "two"));
    auto failing = std::make_shared<FailingIndex>();
    auto parts = parts_of(h);
    parts.search_index = failing;
    parts.blob_transfer = failing;
    DeleteClipboardEntryUseCase del(parts);

    // An unknown id is reported as an error, and the count after it shows that no other entry was
    // touched.
    EXPECT_EQ(run(del.execute("nope")).error().to_string(), "Clipboard entry not found: nope");
    EXPECT_EQ(h->entries.size(), 2u);

    ASSERT_TRUE(run(del.execute("e1")).has_value());
    // Both cleanups failed, yet the deletion succeeded. The failure in the first one did not keep
    // the second from being tried either.
    EXPECT_EQ(failing->calls, 2);
    EXPECT_EQ(h->entries.size(), 1u);
    // Selections are looked up by entry id and events by event id. Both have to go with the entry,
    // or rows would be left that no entry leads to.
    EXPECT_FALSE(h->selections.contains("e1"));
    EXPECT_FALSE(h->events.contains("ev1"));
    // Deleting is not idempotent: the second call reports the entry as not found.
    EXPECT_EQ(run(del.execute("e1")).error().to_string(), "Clipboard entry not found: e1");

    // A failure to delete the entry row, unlike one in the cleanups, is the result of the call.
    h->fail_delete_entry_of.insert("e2");
    EXPECT_EQ(run(DeleteClipboardEntryUseCase(parts_of(h)).execute("e2")).error().to_string(),
              "Failed to delete entry: locked");
}

// The id is recorded before the failure is decided, so a refused discard shows up in the list as
// well.
struct RecordingStaged final : ports::StagedPayloadPort {
    std::vector<std::string> discarded;
    Task<void> discard(const RepresentationId& id) override {
        discarded.push_back(id.str());
        if (id.str() == "r-broken") co_return std::unexpected(Error::msg("permission denied"));
        co_return std::expected<void, Error>{};
    }
};

TEST(DeleteEntry, DiscardsStagedCopiesOnlyOnceTheRowsAreGone) {
    auto h = std::make_shared<FakeHistory>();
    h->add("1", rep("r-staged", "text/plain", "preview", PayloadState::Kind::Staged, {}, 1 << 20));
    // These go under the same event as the staged one, which gives e1 four representations in
    // different states for a single deletion to walk through.
    h->reps["ev1"].push_back(rep("r-inline", "text/html", "<p>x</p>"));
    h->reps["ev1"].push_back(rep("r-broken", "image/png", std::nullopt, PayloadState::Kind::Processing));
    h->reps["ev1"].push_back(rep("r-blob", "image/png", std::nullopt, PayloadState::Kind::BlobReady, "b1"));
    auto staged = std::make_shared<RecordingStaged>();
    auto parts = parts_of(h);
    parts.staged_payloads = staged;

    // While the entry row survives, its content may exist only as a staged copy. Discarding before
    // the rows are gone would lose it, so a failed deletion must discard nothing.
    h->fail_delete_entry_of.insert("e1");
    EXPECT_FALSE(run(DeleteClipboardEntryUseCase(parts).execute("e1")).has_value());
    EXPECT_TRUE(staged->discarded.empty());

    h->fail_delete_entry_of.clear();
    ASSERT_TRUE(run(DeleteClipboardEntryUseCase(parts).execute("e1")).has_value());  // a failed discard only warns
    // The inline representation is skipped, while the staged, processing and blob-ready ones are
    // discarded in their order. r-blob comes after r-broken, so a failed discard does not end the
    // loop.
    EXPECT_EQ(staged->discarded, (std::vector<std::string>{"r-staged", "r-broken", "r-blob"}));

    // Clearing the history has to discard staged copies too, just as deleting a single entry does.
    h->add("2", rep("r2", "text/plain", "t", PayloadState::Kind::Staged));
    ASSERT_TRUE(run(ClearHistoryUseCase(parts).execute()).has_value());
    EXPECT_EQ(staged->discarded.back(), "r2");
}

TEST(DeleteEntry, RemovesCachedFilesOnlyInsideTheFileCache) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    td_test::TempDir tmp;
    // The two directories are siblings, so a path such as file-cache/../home starts with the cache
    // path as text but leads out of it.
    const fs::path cache = tmp.path() / "file-cache";
    const fs::path home = tmp.path() / "home";
    fs::create_directories(cache / "sub");
    fs::create_directories(cache / "keep" / "a-dir");
    fs::create_directories(home);
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    for (const auto& p : {cache / "sub" / "a.txt", cache / "top.txt", cache / "keep" / "b.txt", cache / "keep" / "other",
                          cache / "keep" / "c.txt", home / "user.txt", home / "target.txt", home / "dotdot.txt",
                          home / "via-link.txt"}) {
        touch(p);
    }
    // The links cover the ways a path can mislead: a directory link out of the cache, one that
    // stays inside it, a file link to a target outside, and a link to nothing.
    fs::create_directory_symlink(home, cache / "linkdir");
    fs::create_directory_symlink(cache / "keep", cache / "inner-link");
    fs::create_symlink(home / "target.txt", cache / "link.txt");
    fs::create_symlink(home / "nowhere.txt", cache / "dangling.txt");

    constexpr const char* kDeleted = "Deleted cache file during entry cleanup";
    constexpr const char* kFailed = "Failed to delete cache file during entry cleanup";
    constexpr const char* kOutside =
        "Skipping file deletion \xE2\x80\x94 path is outside the managed file-cache directory (user-owned file)";
    // The file checked afterwards need not be the one on the line. link.txt is listed twice for
    // this: once to see that the link went, once to see that its target in home stayed. A null
    // event skips the log check for that line; it does not claim that nothing was logged.
    struct Case {
        std::string line;
        fs::path checked;
        bool remains;
        const char* logged;  // the event logged for the line's path, or none
    };
    // An empty host and "localhost" both mean this machine, so those URIs are followed, while one
    // with another host is left alone, as is a "#" line. A plain path containing ".." is turned
    // down as outside even when it leads back into the cache, as keep/../keep/other does.
    const std::vector<Case> cases = {
        {"file://" + (cache / "sub" / "a.txt").string(), cache / "sub" / "a.txt", false, kDeleted},
        {"file://localhost" + (cache / "top.txt").string(), cache / "top.txt", false, kDeleted},
        {(cache / "keep" / "b.txt").string(), cache / "keep" / "b.txt", false, kDeleted},
        {(home / "user.txt").string(), home / "user.txt", true, kOutside},
        {"file://" + (cache / ".." / "home" / "dotdot.txt").string(), home / "dotdot.txt", true, nullptr},
        {(cache / "link.txt").string(), cache / "link.txt", false, kDeleted},
        {(cache / "link.txt").string(), home / "target.txt", true, nullptr},
        {(cache / "linkdir" / "via-link.txt").string(), home / "via-link.txt", true, kOutside},
        {"file://otherhost" + (cache / "keep" / "other").string(), cache / "keep" / "other", true, nullptr},
        {(cache / "keep" / ".." / "keep" / "other").string(), cache / "keep" / "other", true, kOutside},
        {"# " + (cache / "keep" / "other").string(), cache / "keep" / "other", true, nullptr},
        // Nothing removed is never reported as a removal.
        {(cache / "missing.txt").string(), cache / "missing.txt", false, kFailed},
        {(cache / "keep" / "a-dir").string(), cache / "keep" / "a-dir", true, kFailed},
        {(cache / "dangling.txt").string(), cache / "dangling.txt", true, kFailed},
        {(cache / "inner-link" / "c.txt").string(), cache / "keep" / "c.txt", true, kFailed},
    };
    // All lines go into one list, joined with the CRLF that text/uri-list uses, and are handled by
    // one deletion. A line that is refused or fails must therefore not stop the ones after it.
    std::string list;
    for (const auto& c : cases) list += c.line + "\r\n";

    auto h = std::make_shared<FakeHistory>();
    h->add("1", rep("r1", "text/uri-list", list));
    auto parts = parts_of(h);
    parts.file_cache_dir = cache;
    (void)logs->take();
    ASSERT_TRUE(run(DeleteClipboardEntryUseCase(parts).execute("e1")).has_value());
    const auto events = logs->take();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // symlink_status looks at the link itself. A plain exists would follow it, so the dangling
        // link that remains would be reported as missing.
        EXPECT_EQ(fs::exists(fs::symlink_status(c.checked)), c.remains) << c.checked;
        if (c.logged == nullptr) continue;
        std::string path = c.line;
        for (const std::string scheme : {"file://localhost", "file://"}) {
            if (path.starts_with(scheme)) {
                path = path.substr(scheme.size());
                break;
            }
        }
        const bool found = std::any_of(events.begin(), events.end(), [&](const td_test::CapturedEvent& e) {
            return e.message == c.logged && e.field("path") == path;
        });
        EXPECT_TRUE(found) << c.logged;
    }
    // sub held only a.txt, so it was empty once that was gone. keep still holds "other" and c.txt,
    // and the cache root itself stays whatever happens below it.
    EXPECT_FALSE(fs::exists(cache / "sub"));  // emptied sub-directory goes
    EXPECT_TRUE(fs::exists(cache / "keep"));  // still holds a file
    EXPECT_TRUE(fs::exists(cache));
    EXPECT_TRUE(fs::exists(home));
}

TEST(ClearHistory, CollectsInBatchesThenDeletesEach) {
    struct Case {
        int entries;
        int list_calls;
    };
    // The counts fit pages of 1000, where a page that is not full ends the listing. 2500 entries
    // take 1000, 1000 and 500, so 3 calls. Exactly 1000 take a second call, which comes back
    // empty, and an empty history still takes one.
    for (const auto& c : std::vector<Case>{{0, 1}, {1000, 2}, {2500, 3}}) {
        auto h = std::make_shared<FakeHistory>();
        for (int i = 0; i < c.entries; ++i) h->add(std::to_string(i), rep("r" + std::to_string(i), "text/plain", "t"));
        auto r = run(ClearHistoryUseCase(parts_of(h)).execute());
        ASSERT_TRUE(r.has_value()) << c.entries;
        EXPECT_EQ(r->deleted_count, static_cast<std::uint64_t>(c.entries));
        EXPECT_TRUE(r->failed_entries.empty());
        EXPECT_EQ(h->list_calls, c.list_calls) << c.entries;
        EXPECT_TRUE(h->entries.empty());
    }
}

TEST(ClearHistory, ReportsFailures) {
    auto h = std::make_shared<FakeHistory>();
    for (const char* n : {"1", "2", "3"}) h->add(n, rep(std::string("r") + n, "text/plain", "t"));
    // Only the middle entry fails, so the count of 2 shows that the loop went on to e3. A partial
    // failure is still a success, and the caller has to look at the failed entries to notice it.
    h->fail_delete_entry_of = {"e2"};
    auto r = run(ClearHistoryUseCase(parts_of(h)).execute());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->deleted_count, 2u);
    EXPECT_EQ(r->failed_entries, (std::vector<ClearHistoryFailedEntry>{{"e2", "Failed to delete entry: locked"}}));

    // If no entry at all could be deleted, the result turns into an error instead of a count of 0
    // with three failures.
    auto all_fail = std::make_shared<FakeHistory>();
    for (const char* n : {"1", "2", "3"}) all_fail->add(n, rep(std::string("r") + n, "text/plain", "t"));
    all_fail->fail_delete_entry_of = {"e1", "e2", "e3"};
    EXPECT_EQ(run(ClearHistoryUseCase(parts_of(all_fail)).execute()).error().to_string(),
              "All 3 entries failed to delete");

    // A listing that fails is an error of its own, with the cause after the prefix.
    auto broken = std::make_shared<FakeHistory>();
    broken->fail_list = true;
    EXPECT_EQ(run(ClearHistoryUseCase(parts_of(broken)).execute()).error().to_string(),
              "Failed to list entries for bulk delete: disk I/O error");
}

}  // namespace

}  // namespace usecases_delete_and_clear_test

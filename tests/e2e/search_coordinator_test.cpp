// The search coordinator, its worker and the live index on a real database filled through the
// capture pipeline, with the real (decrypting) repositories, search key, pipeline and index.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "db/db_test_support.hpp"
#include "support/memory_secrets.hpp"
#include "td_application/clipboard_capture/usecase.hpp"
#include "td_application/facade/clipboard_live_index/facade.hpp"
#include "td_application/facade/search/coordinator.hpp"
#include "td_application/facade/search/facade.hpp"
#include "td_desktop/daemon/search/coordinator.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/normalizer.hpp"
#include "td_infra/clipboard/payload_resolver.hpp"
#include "td_infra/clipboard/staged_payloads.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/search/pipeline.hpp"
#include "td_infra/search/search_key_derivation.hpp"
#include "td_infra/search/sqlite_index.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_platform/clipboard/selection_policy.hpp"
#include "td_infra/setup_status.hpp"
#include "td_test/fixed_device.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "td_webserver/api/search.hpp"
#include "tdlib/async/runtime.hpp"

namespace e2e_search_coordinator_test {

namespace {

using namespace td_core::clipboard;
using namespace td_infra;
using namespace td_application::facade::search::coordinator;
using td_core::Bytes;
using td_core::EntryId;
using td_core::RepresentationId;
using td_core::SearchIndexError;
using td_infra::db::testing::exec;
using td_infra::db::testing::scalar;
using td_infra::db::testing::text;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Builds the search stack on a temporary SQLite database, fills it with captures, and checks how
// the index catches up at start, is rebuilt on request and follows live captures. `SearchStack`
// puts thin wrappers around the real parts to count calls, inject a failure or block a listing.
// The coordinator's events queue on one receiver that `wait` drains, so events a test does not
// wait for are read by its next `wait`. `Hold` stops a listing at a chosen call, which lets a test
// change the history or ask for the status in the middle of a rebuild.
constexpr const char* kCoordinatorTarget = "td_application::facade::search::coordinator";

// Commits without waiting for the disk: the tests write thousands of rows.
class NoSync final : public db::ConnectionCustomizer {
public:
    std::string_view name() const override { return "NoSync"; }
    tdlib::sqlite::Result<void> on_acquire(tdlib::sqlite::Connection& conn) const override {
        if (auto r = db::SqlitePragmaCustomizer().on_acquire(conn); !r) return r;
        return conn.execute_batch("PRAGMA synchronous = OFF");
    }
};

// The real entry repository with a record of the listing calls, a failure injected at one call
// and a pause the test controls before one call.
class ObservedEntries final : public td_core::ports::ClipboardEntryRepositoryPort {
public:
    explicit ObservedEntries(std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> inner) : inner_(std::move(inner)) {}

    Calls calls() {
        std::lock_guard lk(mu_);
        // Returns a copy made under the lock, since a rebuild may append to the record from
        // another thread while the test compares it.
        return calls_;
    }
    // The `n`-th listing call from now (0-based) fails.
    void fail_call(std::size_t n) {
        std::lock_guard lk(mu_);
        // Stored as an absolute index: after 6 recorded calls, `fail_call(2)` fails the call with
        // index 8. The record only grows, so that index comes up once and the failure does not
        // repeat.
        fail_at_ = calls_.size() + n;
    }
    // The `n`-th listing call from now waits in `hook` before it reads.
    void hold_call(std::size_t n, std::function<void()> hook) {
        std::lock_guard lk(mu_);
        // Counted like `fail_at_`, from the calls already recorded. Set it before the action that
        // lists, or the call may have passed already.
        hold_at_ = calls_.size() + n;
        hook_ = std::move(hook);
    }

    td_core::ports::Task<void> save_entry(const ClipboardEntry& e, const ClipboardSelection& s) override {
        co_return co_await inner_->save_entry(e, s);
    }
    td_core::ports::Task<std::optional<ClipboardEntry>> get_entry(const EntryId& id) override {
        co_return co_await inner_->get_entry(id);
    }
    // Decides under the lock whether this call is the held or the failing one, then acts on it
    // after the lock is released. A call can be both: it waits first and fails afterwards.
    td_core::ports::Task<std::vector<ClipboardEntry>> list_entries(std::uint64_t limit, std::uint64_t offset) override {
        std::function<void()> hook;
        bool fail = false;
        {
            std::lock_guard lk(mu_);
            // Compared before the call is recorded, so the size is this call's own 0-based index.
            // `std::exchange` takes the hook out, which leaves nothing behind to run a second
            // time.
            if (calls_.size() == hold_at_) hook = std::exchange(hook_, nullptr);
            fail = calls_.size() == fail_at_;
            // Recorded before the outcome is known, so held and failed calls count too and later
            // indexes stay in step.
            calls_.emplace_back(limit, offset);
        }
        // Must run outside the lock: the hook blocks until the test releases it, and a test that
        // called `calls()` meanwhile would otherwise wait for ever.
        if (hook) hook();
        if (fail) co_return std::unexpected(tdlib::error::Error::msg("database is locked"));
        co_return co_await inner_->list_entries(limit, offset);
    }
    td_core::ports::Task<bool> touch_entry(const EntryId& id, std::int64_t ms) override {
        co_return co_await inner_->touch_entry(id, ms);
    }
    td_core::ports::Task<std::uint64_t> delete_entry(const EntryId& id) override { co_return co_await inner_->delete_entry(id); }
    td_core::ports::Task<std::optional<EntryId>> find_entry_by_snapshot_hash(const std::string& h) override {
        co_return co_await inner_->find_entry_by_snapshot_hash(h);
    }

private:
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> inner_;
    std::mutex mu_;
    Calls calls_;
    // No call reaches this index, so nothing fails or waits until a test asks for it.
    std::size_t fail_at_ = SIZE_MAX;
    std::size_t hold_at_ = SIZE_MAX;
    std::function<void()> hook_;
};

// The real index with a count of `index_entry` calls.
class CountedIndex final : public td_core::SearchIndexPort {
public:
    explicit CountedIndex(std::shared_ptr<td_core::SearchIndexPort> inner) : inner_(std::move(inner)) {}
    // Atomic because the calls may come from runtime threads while the test thread reads the
    // count.
    std::atomic<int> index_calls{0};
    std::atomic<int> rebuild_calls{0};
    td_core::SearchTask<void> index_entry(const td_core::SearchDocument& d, const std::vector<td_core::SearchPosting>& p) override {
        // Counted on entry, so a call that the index then refuses is included.
        ++index_calls;
        co_return co_await inner_->index_entry(d, p);
    }
    td_core::SearchTask<void> remove_entry(const EntryId& id) override { co_return co_await inner_->remove_entry(id); }
    td_core::SearchTask<td_core::SearchPage> search(td_core::SearchQuery q) override {
        co_return co_await inner_->search(std::move(q));
    }
    td_core::SearchTask<void> rebuild(td_core::RebuildCollector c, tdlib::async::mpsc::Sender<td_core::RebuildProgress> p) override {
        // Counts only rebuilds that get as far as the index. One that stops earlier, as with a
        // locked session, leaves the count alone.
        ++rebuild_calls;
        co_return co_await inner_->rebuild(std::move(c), std::move(p));
    }
    td_core::SearchTask<td_core::SearchIndexMeta> get_index_meta() override { co_return co_await inner_->get_index_meta(); }
    td_core::SearchTask<td_core::CatchUpPage> entries_after(std::int64_t position, std::uint32_t limit) override {
        co_return co_await inner_->entries_after(position, limit);
    }
    td_core::SearchTask<void> set_caught_up(std::int64_t position) override { co_return co_await inner_->set_caught_up(position); }

private:
    std::shared_ptr<td_core::SearchIndexPort> inner_;
};

// The real selection repository whose reads of one entry fail while the test says so.
class FlakySelections final : public td_core::ports::ClipboardSelectionRepositoryPort {
public:
    explicit FlakySelections(std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> inner) : inner_(std::move(inner)) {}
    void fail_for(std::string entry_id) {
        // One id at a time: a new call replaces the id set before, whose selection then loads
        // again.
        std::lock_guard lk(mu_);
        failing_ = std::move(entry_id);
    }
    td_core::ports::Task<std::optional<ClipboardSelection>> get_selection(const EntryId& id) override {
        bool fail;
        {
            // The lock covers the comparison alone and is gone before the `co_await`. A coroutine
            // may resume on another thread, and a mutex must be unlocked by the thread that locked
            // it.
            std::lock_guard lk(mu_);
            fail = id.str() == failing_;
        }
        if (fail) co_return std::unexpected(tdlib::error::Error::msg("database is locked"));
        co_return co_await inner_->get_selection(id);
    }
    td_core::ports::Task<void> delete_selection(const EntryId& id) override { co_return co_await inner_->delete_selection(id); }

private:
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> inner_;
    std::mutex mu_;
    std::string failing_;
};

// A wall clock that moves one millisecond per reading: captures get distinct, ordered times.
class TickingClock final : public tdlib::async::ClockPort {
public:
    // Increments before returning, so the first reading is 1'760'000'000'001 and no two readings
    // are equal, even from several threads.
    std::int64_t now_ms() const override { return ++now_; }

private:
    mutable std::atomic<std::int64_t> now_{1'760'000'000'000};
};

// What the coordinator published, as short texts: "status reason" and "stage indexed/total".
struct Published {
    // A status without a reason ends in "-", as in "ready -", so the texts compare exactly.
    std::vector<std::string> statuses;
    std::vector<std::string> progress;
};

// Every member is built from those above it: the pool needs `dir`, the repositories need the pool
// and the cipher, the coordinator needs the wrappers. Declaration order is therefore the build
// order, and destruction runs backwards through it. Moving a member above something it uses would
// make it read an object that does not exist yet.
struct SearchStack {
    td_test::TempDir dir;
    // A held listing blocks the thread it runs on, so the runtime needs further workers to carry
    // on with the rest meanwhile.
    tdlib::async::Runtime rt{{.worker_threads = 4}};
    // A lambda called in place, because the options must be changed before the pool is opened.
    // `value()` throws if opening fails, which ends the test at once.
    db::DbPool pool = [this] {
        auto options = db::testing::fast_options();
        options.pool.customizer = std::make_shared<NoSync>();
        return db::init_db_pool((dir / "tandrel.db").string(), options).value();
    }();
    std::shared_ptr<td_infra_test::MemorySecrets> secrets = std::make_shared<td_infra_test::MemorySecrets>();
    // Handed to both the space adapter and the blob cipher, so what the one unlocks the other can
    // use.
    security::session::EncryptionSession session;
    std::shared_ptr<td_core::CurrentProfilePort> profile =
        std::make_shared<security::default_current_profile::DefaultCurrentProfile>();
    std::shared_ptr<security::space_access_adapter::SpaceAccessAdapter> space =
        std::make_shared<security::space_access_adapter::SpaceAccessAdapter>(
            std::make_shared<security::key_material::KeyMaterialService>(
                secrets, std::make_shared<fs::key_slot_store::FileKeySlotStore>(
                             fs::key_slot_store::FileKeySlotStore::path_for_vault(dir / "vault"))),
            profile, session, td_core::KdfParams{"Argon2id", {256, 1, 4}});
    std::shared_ptr<td_core::SearchKeyPort> search_key =
        std::make_shared<search::search_key_derivation::SearchKeyDerivation>(space, profile);
    std::shared_ptr<td_core::BlobCipherPort> cipher = std::make_shared<security::blob_cipher_adapter::BlobCipherAdapter>(session);
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> reps =
        std::make_shared<security::decrypting_representation_repo::DecryptingRepresentationRepository>(
            std::make_shared<db::repositories::SqliteRepresentationRepository>(pool), cipher);
    // The wrapper sits outside the encrypting repository, so a listing that is held or fails by
    // injection has not touched the database or the cipher.
    std::shared_ptr<ObservedEntries> entries =
        std::make_shared<ObservedEntries>(std::make_shared<security::encrypting_entry_repository::EncryptingEntryRepository>(
            std::make_shared<db::repositories::SqliteClipboardEntryRepository>(pool), cipher));
    std::shared_ptr<FlakySelections> selections =
        std::make_shared<FlakySelections>(std::make_shared<db::repositories::SqliteClipboardSelectionRepository>(pool));
    // The coordinator, the live index and the tests all go through this one wrapper, so the counts
    // cover every path to the index.
    std::shared_ptr<CountedIndex> index = std::make_shared<CountedIndex>(
        std::make_shared<search::sqlite_index::SqliteSearchIndex>(pool, profile, search_key, cipher));
    std::shared_ptr<td_core::SearchPipelinePort> pipeline = std::make_shared<search::pipeline::SearchPipeline>();
    std::shared_ptr<SelectRepresentationPolicyPort> policy = std::make_shared<td_platform::clipboard::SelectRepresentationPolicyV1>();
    // Payloads over the inline bound stay staged in the cache and spool: no blob worker runs.
    std::shared_ptr<clipboard::representation_cache::RepresentationCache> cache =
        std::make_shared<clipboard::representation_cache::RepresentationCache>(1000, 104'857'600);
    std::shared_ptr<clipboard::spool_manager::SpoolManager> spool = [this] {
        std::filesystem::create_directories(dir / "spool");
        return std::make_shared<clipboard::spool_manager::SpoolManager>(dir / "spool", 1'000'000'000);
    }();
    // Both ends are kept as a member: captures queue ids on the sender, and the channel's
    // receiving end has to stay alive while they do.
    std::pair<clipboard::BlobWorkerSender, tdlib::async::mpsc::Receiver<RepresentationId>> jobs =
        tdlib::async::mpsc::channel<RepresentationId>(clipboard::kBlobWorkerChannelCapacity);
    td_application::facade::search::stored_content::StoredContentSources stored{
        reps, selections, nullptr, std::make_shared<clipboard::payload_resolver::PayloadResolver>(cache, spool, jobs.first)};
    std::shared_ptr<td_application::clipboard_capture::CaptureClipboardUseCase> capture_usecase;
    std::shared_ptr<td_application::facade::clipboard_live_index::ClipboardLiveIndexFacade> live_index =
        std::make_shared<td_application::facade::clipboard_live_index::ClipboardLiveIndexFacade>(
            td_application::facade::clipboard_live_index::ClipboardLiveIndexServices{entries, stored, search_key, pipeline, index});
    // Takes the wrapped `index` and `entries`, which is what lets a test count, fail or pause the
    // coordinator's own calls.
    std::shared_ptr<SearchCoordinator> coordinator = SearchCoordinator::create(
        {std::string(td_core::kSearchIndexVersion), index, search_key, pipeline, entries, stored});
    // Subscribed as soon as the coordinator exists, so the events of a test's first action cannot
    // be missed.
    EventReceiver events = coordinator->subscribe();
    std::int64_t next_ts = 1'760'000'000'000;

    SearchStack() {
        // Comes before any capture, because entries and payloads are stored encrypted with this
        // session.
        EXPECT_TRUE(rt.block_on(space->initialize(td_core::SpaceId("space"), "pw")));
        capture_usecase = std::make_shared<td_application::clipboard_capture::CaptureClipboardUseCase>(
            td_application::clipboard_capture::CaptureServices{
                entries,
                std::make_shared<security::encrypting_clipboard_event_writer::EncryptingClipboardEventWriter>(
                    std::make_shared<db::repositories::SqliteClipboardEventRepository>(pool), cipher),
                policy, std::make_shared<clipboard::normalizer::ClipboardNormalizer>(std::make_shared<ClipboardStorageConfig>()),
                std::make_shared<td_test::FixedDevice>(), cache,
                std::make_shared<clipboard::durable_spool_queue::DurableSpoolQueue>(spool, jobs.first, cache, reps),
                std::make_shared<TickingClock>()});
    }

    static ClipboardRepresentation rep(std::string mime, std::string_view bytes) {
        return ClipboardRepresentation(RepresentationId(td_core::new_random_id()), mime, Bytes(bytes.begin(), bytes.end()), mime);
    }
    std::string capture(std::vector<ClipboardRepresentation> reps_) {
        // Each snapshot gets a timestamp one higher than the last, so a later capture is never
        // older by its own time.
        auto r = rt.block_on(capture_usecase->run(ClipboardSnapshot{std::move(reps_), ++next_ts},
                                                  ClipboardChangeOrigin::LocalCapture, std::nullopt));
        // There are three outcomes: an error, a success without an id (the capture was skipped)
        // and an id. The first two fail the check, and the caller then gets an empty string.
        EXPECT_TRUE(r && *r) << (r ? "skipped" : r.error().to_string());
        return r && *r ? (*r)->str() : std::string();
    }
    std::string capture_text(const std::string& s) { return capture({rep("text/plain", s)}); }
    // `n` entries whose texts hold "word<i>".
    std::vector<std::string> capture_many(int n, const std::string& prefix = "word") {
        std::vector<std::string> ids;
        // `capture_many(3, "late")` stores "entry late0" to "entry late2", oldest first, so
        // `ids[i]` belongs to the text with number i.
        for (int i = 0; i < n; ++i) ids.push_back(capture_text("entry " + prefix + std::to_string(i)));
        return ids;
    }

    std::int64_t count(const std::string& sql) {
        auto c = pool.get().value();
        return scalar(*c, sql);
    }
    std::string row(const std::string& sql) {
        auto c = pool.get().value();
        return text(*c, sql);
    }
    void sql(const std::string& s) {
        auto c = pool.get().value();
        exec(*c, s);
    }
    bool has_document(const std::string& entry_id) {
        return count("SELECT count(*) FROM search_document WHERE entry_id = '" + entry_id + "'") == 1;
    }
    std::string meta() {
        // In SQL, joining a null with `||` makes the whole text null, so each time that may be
        // missing is replaced by 'none'.
        return row("SELECT index_version || '|' || search_blocked || '|' || ifnull(last_rebuild_started_at_ms, 'none') || '|' || "
                   "ifnull(last_rebuild_completed_at_ms, 'none') FROM search_index_meta");
    }
    // Entry ids and posting counts, for comparing the whole index before and after.
    std::string index_rows() {
        // `group_concat` gives null over no rows, hence the `ifnull`: an index without documents
        // and postings reads "0:/0".
        return row("SELECT count(*) || ':' || ifnull(group_concat(entry_id), '') FROM (SELECT entry_id FROM search_document ORDER BY entry_id)") +
               "/" + std::to_string(count("SELECT count(*) FROM search_posting"));
    }
    // Asks the index directly and not the coordinator, so it answers whatever status the
    // coordinator reports.
    std::vector<std::string> found(const std::string& words) {
        td_core::SearchQuery q;
        q.text = words;
        // Above the largest history built here, 850 entries, so no result is lost to the page
        // size.
        q.limit = 1000;
        auto page = rt.block_on(index->search(q));
        // The message part runs only when the check fails, so `error()` is not called on a good
        // result.
        EXPECT_TRUE(page) << page.error().to_string();
        std::vector<std::string> ids;
        if (page) {
            for (const auto& r : page->results) ids.push_back(r.entry_id.str());
        }
        return ids;
    }
    SearchStatusSnapshot status() { return rt.block_on(coordinator->status_snapshot()).value(); }
    // Takes the entry out of both places. The repository and the index are separate stores, and
    // deleting from the first alone would leave the document to be found.
    void remove(const std::string& id) {
        ASSERT_TRUE(rt.block_on(entries->delete_entry(EntryId(id))));
        ASSERT_TRUE(rt.block_on(index->remove_entry(EntryId(id))));
    }
    void lock() { ASSERT_TRUE(rt.block_on(space->lock(td_core::SpaceId("space")))); }
    void unlock() { ASSERT_TRUE(rt.block_on(space->unlock(td_core::SpaceId("space"), "pw"))); }

    // Reads what the coordinator publishes until a rebuild's end: a status other than
    // "rebuilding" after one (or any settled status when `rebuild` is false), and the index's
    // last report when it ran.
    Published wait(bool rebuild = true) {
        using Clock = std::chrono::steady_clock;
        Published out;
        bool reported = false;
        // Set once a final status has been seen. It stays empty until then, and the check at the
        // end tells from it whether the loop ran into the deadline.
        std::optional<Clock::time_point> settled_at;
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < deadline) {
            // Polls without blocking, because the loop must also notice that nothing has arrived
            // for a while.
            auto next = events.try_recv();
            if (!next) {
                // The index's last report travels through a relay of its own and may come late.
                if (settled_at && (reported || Clock::now() - *settled_at > std::chrono::milliseconds(300))) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (const auto* st = std::get_if<SearchCoordinatorEvent::StatusChanged>(&next->value)) {
                out.statuses.push_back(st->status + " " + st->reason.value_or("-"));
                // With `rebuild` true the first status never settles: of "rebuilding
                // manual_rebuild", "ready -" the second does. An action that publishes a single
                // status must therefore be awaited with `wait(false)`, or the loop runs for the
                // full 120 seconds and fails.
                if (st->status != "rebuilding" && (!rebuild || out.statuses.size() > 1)) settled_at = Clock::now();
            } else {
                const auto& p = std::get<SearchCoordinatorEvent::RebuildProgress>(next->value);
                out.progress.push_back(p.stage + " " + std::to_string(p.indexed) + "/" + std::to_string(p.total));
                // Ends the wait early. A rebuild that stops before the index reports anything has
                // no such stage, and is over 300 ms after its final status.
                if (p.stage == "complete" || p.stage == "failed") reported = true;
            }
        }
        EXPECT_TRUE(settled_at.has_value()) << "no final status";
        return out;
    }
    // Returns when the evaluation does; its events stay queued in `events` until `wait` reads
    // them.
    void evaluate() { rt.block_on(coordinator->evaluate_startup()); }
    // Checks only that the request was accepted. The rebuild itself goes on in the background, so
    // follow this with `wait` or a `Hold`.
    void manual() { ASSERT_TRUE(rt.block_on(coordinator->request_rebuild())); }
};

// A pause inside the coordinator's listing: `reached` is set when the listing call is entered,
// and it goes on when the test calls `release`.
struct Hold {
    // A promise can be set once, so a `Hold` serves a single pause; a second pause needs a new
    // object.
    std::promise<void> entered, go;
    // Declared after `go`, which it reads. It is shared because `std::function` needs a copyable
    // callable, and a plain future could not be captured in one.
    std::shared_future<void> go_future = go.get_future().share();
    std::function<void()> hook() {
        // `entered` is reached through `this`, so the object must still exist when the listing
        // starts. The future is a copy, so the wait itself does not go through the object.
        return [this, f = go_future] {
            entered.set_value();
            f.wait();
        };
    }
    // Bounded, so a rebuild that never lists fails the check and does not hang the run. Call it
    // once per object: `get_future` throws the second time.
    void reached() { ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready); }
    void release() { go.set_value(); }
};

TEST(SearchCoordinatorStartup, DecidesFromTheMetaRowAndTheHistory) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    struct Case {
        const char* name;
        int entries;
        const char* meta_sql;  // applied after the meta row is seeded
        // The injected error hits the look at the history that the coordinator takes when no
        // completed rebuild is recorded.
        bool fail_first_listing;
        std::vector<std::string> statuses;
        const char* log_line;
        bool rebuilds;
    };
    const std::vector<Case> cases = {
        {"empty history", 0, "", false, {"ready -"}, "search coordinator: index is ready", false},
        {"never completed, entries exist", 3, "", false, {"rebuilding initial_backfill", "ready -"},
         "search coordinator: no completed rebuild found and entries exist, triggering initial_backfill", true},
        {"other version, blocked and completed", 3,
         "UPDATE search_index_meta SET index_version = 'search-v1', search_blocked = 1, last_rebuild_completed_at_ms = 5", false,
         {"rebuilding version_mismatch", "ready -"}, "search coordinator: index version mismatch, triggering rebuild", true},
        {"blocked after a completed rebuild", 3, "UPDATE search_index_meta SET search_blocked = 1, last_rebuild_completed_at_ms = 5",
         false, {"unavailable rebuild_failed_waiting_for_retry"}, "search coordinator: index is blocked at startup, marking unavailable",
         false},
        {"meta unreadable", 3, "ALTER TABLE search_index_meta RENAME TO moved_meta", false,
         {"unavailable rebuild_failed_waiting_for_retry"}, "search coordinator: failed to get index meta at startup", false},
        {"first listing fails on an unblocked index", 3, "", true, {"ready -"}, "search coordinator: failed to list entries at startup",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stack for each case, since some cases damage the meta table and all of them change
        // the coordinator's status.
        SearchStack s;
        auto ids = s.capture_many(c.entries);
        // Creates the meta row. Without it the cases' UPDATE statements would match no row and
        // change nothing.
        ASSERT_TRUE(s.rt.block_on(s.index->get_index_meta()));
        // Until a start-up evaluation or a rebuild has run, the coordinator does not claim to be
        // ready, even on a sound index.
        EXPECT_EQ(s.status().status, "unavailable");
        if (*c.meta_sql) s.sql(c.meta_sql);
        if (c.fail_first_listing) s.entries->fail_call(0);
        // Drops what the set-up logged, so the line looked for below can only come from the
        // evaluation.
        logs->take();
        s.evaluate();
        // The cases without a rebuild publish one status, which `wait` accepts as final only when
        // told so.
        const auto seen = s.wait(c.rebuilds);
        EXPECT_EQ(seen.statuses, c.statuses);
        ASSERT_TRUE(logs->find(c.log_line).has_value());
        EXPECT_EQ(s.index->rebuild_calls, c.rebuilds ? 1 : 0);
        if (c.rebuilds) {
            EXPECT_EQ(seen.progress, (std::vector<std::string>{"started 0/3", "indexing 3/3", "complete 3/3"}));
            for (const auto& id : ids) EXPECT_TRUE(s.has_document(id)) << id;
            // The version case began with 'search-v1' and a set block, so a rebuild has to write
            // both the current version and a cleared block.
            EXPECT_EQ(s.row("SELECT index_version || '|' || search_blocked FROM search_index_meta"), "search-v7|0");
            // The version case planted the time 5, so only a newer time counts. A null is not
            // greater than 5 either, so a rebuild that recorded no completion fails here too.
            EXPECT_EQ(s.count("SELECT count(*) FROM search_index_meta WHERE last_rebuild_completed_at_ms > 5"), 1);
        } else {
            EXPECT_TRUE(seen.progress.empty());
        }
    }
}

// Live index writes are not synced, and the daemon may stop before it indexes a capture: at start
// the entries stored after the index's cursor that it holds no document for are indexed, in the
// order they were stored whatever their times say, without a rebuild, and the cursor moves past
// every entry read, those that give no document included.
TEST(SearchCoordinatorStartup, EntriesMissingFromTheIndexAreIndexedInTheOrderTheyWereStored) {
    SearchStack s;
    const auto early = s.capture_many(3, "early");
    // Entries exist and no rebuild has completed, so this first start does a full rebuild; the
    // walk is what the later starts show.
    s.evaluate();
    s.wait();
    // Reads the cursor from the table on each call, as text, with 'none' for a cursor that was
    // never set.
    const auto cursor = [&s] { return s.row("SELECT ifnull(CAST(caught_up_entry_rowid AS TEXT), 'none') FROM search_index_meta"); };
    const auto last_row = [&s] { return s.row("SELECT CAST(max(rowid) AS TEXT) FROM clipboard_entry"); };
    EXPECT_EQ(cursor(), last_row());
    // Stored, never indexed: a stop before the live index ran, or its commits lost in a power cut.
    const auto late = s.capture_many(2, "late");
    // An image gives no document. It is here to show that the cursor passes it and that later
    // starts do not stumble over it.
    const auto image = s.capture({SearchStack::rep("image/png", "\x89PNG....")});
    // Stored after the clock stepped back: older than everything the index holds.
    const auto stepped = s.capture_text("entry stepped");
    s.sql("UPDATE clipboard_entry SET active_time_ms = 5 WHERE entry_id = '" + stepped + "'");
    // Baselines: the checks below look at differences, so what came before this start does not
    // count.
    const int index_calls = s.index->index_calls;
    const auto listings = s.entries->calls().size();

    s.evaluate();
    // `wait(false)`, because the walk publishes no "rebuilding" status, only the final one.
    EXPECT_EQ(s.wait(false).statuses, (std::vector<std::string>{"ready -"}));
    EXPECT_EQ(s.found("late0"), std::vector<std::string>{late[0]});
    EXPECT_EQ(s.found("late1"), std::vector<std::string>{late[1]});
    EXPECT_EQ(s.found("stepped"), std::vector<std::string>{stepped});
    EXPECT_FALSE(s.has_document(image));
    // Only what the index lacked was written, and the history was not paged through.
    EXPECT_EQ(s.index->index_calls - index_calls, 3);
    EXPECT_EQ(s.entries->calls().size(), listings);
    // Still the one rebuild of the first start.
    EXPECT_EQ(s.index->rebuild_calls, 1);
    EXPECT_EQ(s.found("early0"), std::vector<std::string>{early[0]});
    EXPECT_EQ(cursor(), last_row());

    // Up to date, the next start writes nothing, the image included.
    s.evaluate();
    // The image still has no document, but it lies before the cursor, so the walk does not read it
    // again.
    EXPECT_EQ(s.wait(false).statuses, (std::vector<std::string>{"ready -"}));
    EXPECT_EQ(s.index->index_calls - index_calls, 3);

    // The last entry deleted frees its row id for the next one stored: that one is still walked.
    const std::string before_delete = cursor();
    s.remove(stepped);
    // The removal has to pull the cursor back. In this fresh table the seven entries take rows 1
    // to 7: with `stepped` gone from row 7 and the cursor still at 7, the next entry would get row
    // 7 again and the walk, which starts after the cursor, would skip it.
    EXPECT_LT(std::stoll(cursor()), std::stoll(before_delete));
    const auto reused = s.capture_text("entry reused");
    // Confirms that the row id really was reused; otherwise the check after it would prove
    // nothing.
    EXPECT_EQ(last_row(), before_delete);
    s.evaluate();
    EXPECT_EQ(s.wait(false).statuses, (std::vector<std::string>{"ready -"}));
    EXPECT_EQ(s.found("reused"), std::vector<std::string>{reused});
    // Three from the earlier walk and one for the entry in the reused row.
    EXPECT_EQ(s.index->index_calls - index_calls, 4);
}

// An entry whose selection fails to load at start (a passing storage error) stops the walk before
// it: the entries after it wait too, and the next start indexes them all.
TEST(SearchCoordinatorStartup, AnEntryThatFailsToLoadIsTriedAgainAtTheNextStart) {
    SearchStack s;
    s.capture_many(2, "early");
    s.evaluate();
    s.wait();
    const auto cursor = [&s] { return s.row("SELECT ifnull(CAST(caught_up_entry_rowid AS TEXT), 'none') FROM search_index_meta"); };
    const std::string before = cursor();
    const auto late = s.capture_many(3, "late");
    // The middle one of three, so the test can see both that the walk got to the entry before it
    // and that it stopped there.
    s.selections->fail_for(late[1]);
    s.evaluate();
    // The coordinator still reports ready: a walk cut short does not make the index unavailable.
    EXPECT_EQ(s.wait(false).statuses, (std::vector<std::string>{"ready -"}));
    EXPECT_EQ(s.found("late0"), std::vector<std::string>{late[0]});
    EXPECT_TRUE(s.found("late1").empty());
    // Compared as numbers, since as text "10" would sort before "9". Together with the next check
    // this places the cursor past `late[0]` but short of `late[1]`.
    EXPECT_LT(std::stoll(cursor()), std::stoll(s.row("SELECT CAST(rowid AS TEXT) FROM clipboard_entry WHERE entry_id = '" + late[1] + "'")));
    EXPECT_GT(std::stoll(cursor()), std::stoll(before));

    // The failure is lifted, so the next walk can go on from the entry it stopped at.
    s.selections->fail_for("");
    s.evaluate();
    EXPECT_EQ(s.wait(false).statuses, (std::vector<std::string>{"ready -"}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.found("late" + std::to_string(i)), std::vector<std::string>{late[i]}) << i;
    EXPECT_EQ(cursor(), s.row("SELECT CAST(max(rowid) AS TEXT) FROM clipboard_entry"));
}

TEST(SearchCoordinatorRebuild, PagesThroughTheHistoryAndLeavesOutWhatIsNotSearchable) {
    // A history of 450 ends on a page that is partly full. One of 400 is an exact multiple of the
    // page size, so only an empty page shows its end.
    for (int n : {450, 400}) {
        SCOPED_TRACE(n);
        SearchStack s;
        // The three captures below bring the history to n entries, of which n - 3 can be indexed.
        auto ids = s.capture_many(n - 3);
        const auto image = s.capture({SearchStack::rep("image/png", "\x89PNG....")});
        const auto no_terms = s.capture_text("x");
        const auto unselected = s.capture_text("entry unselected");
        // Taken away after the capture, so the entry and its text are stored but nothing says
        // which representation to index.
        ASSERT_TRUE(s.rt.block_on(s.selections->delete_selection(EntryId(unselected))));
        s.manual();
        const auto seen = s.wait();
        EXPECT_EQ(seen.statuses, (std::vector<std::string>{"rebuilding manual_rebuild", "ready -"}));
        // The total counts documents and not entries read: 447/447 for a history of 450.
        EXPECT_EQ(seen.progress.back(), "complete " + std::to_string(n - 3) + "/" + std::to_string(n - 3));
        // 450: the third page holds 50; 400: the third page is empty.
        EXPECT_EQ(s.entries->calls(), (Calls{{200, 0}, {200, 200}, {200, 400}}));
        EXPECT_EQ(s.count("SELECT count(*) FROM search_document"), n - 3);
        EXPECT_FALSE(s.has_document(image)) << "image";
        EXPECT_FALSE(s.has_document(no_terms)) << "no terms";
        EXPECT_FALSE(s.has_document(unselected)) << "no selection";
        // The history also holds word170 to word179, so a single hit shows that a search matches
        // whole words and not prefixes.
        EXPECT_EQ(s.found("word17"), std::vector<std::string>{ids[17]});
    }
}

TEST(SearchCoordinatorRebuild, LockedSessionTouchesNothing) {
    SearchStack s;
    s.capture_many(3);
    // Makes sure a meta row exists, so the comparison at the end has something to compare.
    ASSERT_TRUE(s.rt.block_on(s.index->get_index_meta()));
    const auto meta = s.meta();
    s.lock();
    s.manual();
    const auto seen = s.wait();
    EXPECT_EQ(seen.statuses, (std::vector<std::string>{"rebuilding manual_rebuild", "unavailable rebuild_failed_waiting_for_retry"}));
    // The rebuild gives up before the index starts, so there is no last report and `wait` ends on
    // its quiet time.
    EXPECT_TRUE(seen.progress.empty());
    EXPECT_EQ(s.index->rebuild_calls, 0);
    // The locked session is noticed before the first page is asked for, so the history is not read
    // in vain.
    EXPECT_TRUE(s.entries->calls().empty());
    // The start time is part of this text, so the failed attempt may not even record that it
    // began.
    EXPECT_EQ(s.meta(), meta);
}

TEST(SearchCoordinatorRebuild, ManualRequestsAreRefusedWhileOneRunsAndAcceptedAfterAFailure) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    SearchStack s;
    auto ids = s.capture_many(5);
    // A failed rebuild first.
    s.lock();
    // Accepted although the session is locked: the failure shows up later, as a status. It must
    // not leave the coordinator thinking that a rebuild still runs.
    s.manual();
    (void)s.wait();
    s.unlock();
    // The first request logged an acceptance of its own; dropping it ties the checks below to the
    // second.
    logs->take();

    Hold hold;
    s.entries->hold_call(0, hold.hook());
    s.manual();
    ASSERT_TRUE(logs->find("search rebuild accepted").has_value());
    EXPECT_EQ(logs->find("search rebuild accepted")->field("reason"), "manual_rebuild");
    // From here the rebuild is known to be running and cannot finish, so the status and the
    // refusal below do not depend on timing.
    hold.reached();
    auto during = s.status();
    EXPECT_EQ(during.status, "rebuilding");
    EXPECT_EQ(during.reason, "manual_rebuild");
    // The first rebuild failed and this one is held, so none has completed yet.
    EXPECT_FALSE(during.last_rebuild_completed_at_ms.has_value());
    auto refused = s.rt.block_on(s.coordinator->request_rebuild());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "search rebuild is already running");
    ASSERT_TRUE(logs->find("search rebuild rejected: already in progress").has_value());
    hold.release();
    const auto seen = s.wait();
    EXPECT_EQ(seen.statuses.back(), "ready -");
    // One and not two: the locked attempt never reached the index, and the refused request started
    // nothing.
    EXPECT_EQ(s.index->rebuild_calls, 1);
    EXPECT_EQ(s.found("word3"), std::vector<std::string>{ids[3]});
    auto after = s.status();
    EXPECT_EQ(after.status, "ready");
    EXPECT_TRUE(after.last_rebuild_started_at_ms.has_value());
    EXPECT_TRUE(after.last_rebuild_completed_at_ms.has_value());
    // The rebuild runs inside its span, with its reason.
    bool spanned = false;
    // The reason is compared as well, so a span of some other kind of rebuild would not pass.
    for (const auto& span : logs->take_spans()) {
        if (span.name == "search.rebuild" && span.target == kCoordinatorTarget && span.field("reason") == "manual_rebuild") spanned = true;
    }
    EXPECT_TRUE(spanned);
}

TEST(SearchCoordinatorRebuild, AListingFailureLeavesTheIndexAsItWas) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    SearchStack s;
    // Five pages of up to 200, the last with 50, so a failure on the third page falls in the
    // middle of the history.
    s.capture_many(850);
    s.manual();
    ASSERT_EQ(s.wait().statuses.back(), "ready -");
    // A change the failed rebuild must not undo or wipe.
    s.sql("DELETE FROM search_document WHERE rowid IN (SELECT rowid FROM search_document LIMIT 5)");
    // Taken after the deletion, so the index differs from the history by five documents. A rebuild
    // that wrote anything, even the right rows, would change this text.
    const auto rows = s.index_rows();
    const auto meta = s.meta();
    // Index 0 fails before anything has been read, index 2 after 400 entries have been.
    for (std::size_t page : {0u, 2u}) {
        SCOPED_TRACE(page);
        logs->take();
        s.entries->fail_call(page);
        s.manual();
        const auto seen = s.wait();
        EXPECT_EQ(seen.statuses.back(), "unavailable rebuild_failed_waiting_for_retry");
        // The failure on the third page gives no progress either, although two pages had been read
        // by then.
        EXPECT_TRUE(seen.progress.empty());
        EXPECT_EQ(s.index_rows(), rows);
        EXPECT_EQ(s.meta(), meta);
        auto warn = logs->find("search coordinator: failed to list entries during rebuild");
        ASSERT_TRUE(warn.has_value());
        EXPECT_EQ(warn->field("error"), "database is locked");
        EXPECT_EQ(warn->field("reason"), "manual_rebuild");
        auto failed = logs->find("search coordinator: rebuild failed");
        ASSERT_TRUE(failed.has_value());
        // The storage error reaches this line wrapped twice, while the warning above carries it
        // bare.
        EXPECT_EQ(failed->field("error"), "internal search error: failed to list entries: database is locked");
    }
}

TEST(SearchCoordinatorRebuild, ChangesWhileTheHistoryIsReadAreKept) {
    SearchStack s;
    auto ids = s.capture_many(5);
    Hold hold;
    s.entries->hold_call(0, hold.hook());
    s.manual();
    // The rebuild has begun but its first page is not read yet, so both changes below fall inside
    // it.
    hold.reached();
    const auto added = s.capture_text("entry latecomer");
    // Writes through the live index while the rebuild is under way, as a capture at that moment
    // would.
    auto indexed = s.rt.block_on(s.live_index->index_entry(added, ClipboardSnapshot{{SearchStack::rep("text/plain", "entry latecomer")}, 1}));
    ASSERT_TRUE(indexed && indexed->kind == LiveIndexOutcome::Kind::Indexed);
    s.remove(ids[2]);
    hold.release();
    EXPECT_EQ(s.wait().statuses.back(), "ready -");
    EXPECT_EQ(s.found("latecomer"), std::vector<std::string>{added});
    // Checked by search and by document, so neither postings nor the row itself may survive the
    // removal.
    EXPECT_TRUE(s.found("word2").empty());
    EXPECT_FALSE(s.has_document(ids[2]));
}

TEST(SearchCoordinatorRebuild, ARemovalDuringPagingIsMadeUpByASecondPass) {
    SearchStack s;
    auto ids = s.capture_many(450);  // newest last: the first page lists ids[449] .. ids[250]
    Hold hold;
    // Index 1 is the second page, so the first 200 entries have been read when the test takes
    // over.
    s.entries->hold_call(1, hold.hook());
    s.manual();
    hold.reached();
    // With an entry of the first page gone, the rest move up by one: offset 200 now starts at
    // `ids[248]`, and `ids[249]` sits at offset 199, which the pass has already left behind.
    s.remove(ids[400]);
    hold.release();
    EXPECT_EQ(s.wait().statuses.back(), "ready -");
    // ids[249] moved from the second page onto the first, which had been read.
    EXPECT_EQ(s.found("word249"), std::vector<std::string>{ids[249]});
    EXPECT_EQ(s.count("SELECT count(*) FROM search_document"), 449);
    // The history is read again from offset 0. The last page of the second pass holds 49 of the
    // 449 entries left.
    EXPECT_EQ(s.entries->calls(), (Calls{{200, 0}, {200, 200}, {200, 400}, {200, 0}, {200, 200}, {200, 400}}));
}

TEST(SearchCoordinatorWorker, CancellingTheWorkerLeavesTheRebuildRunning) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    SearchStack s;
    auto ids = s.capture_many(3);
    auto hub = td_webserver::api::new_event_hub();
    // Subscribed before the worker starts, so the list compared at the end is complete from the
    // first event.
    auto client = hub.subscribe();
    auto worker = std::make_shared<td_desktop::daemon::search::coordinator::SearchCoordinatorWorker>(
        s.coordinator, hub, std::make_shared<tdlib::async::SystemClock>());
    EXPECT_EQ(worker->name(), "search-coordinator");
    Hold hold;
    s.entries->hold_call(1, hold.hook());  // the first call is the start-up look at the history
    tdlib::async::CancellationToken token;
    logs->take();
    auto run = s.rt.spawn(worker->start(token));
    hold.reached();
    // The rebuild is still blocked in its listing here, so the worker has to end without waiting
    // for it.
    token.cancel();
    ASSERT_TRUE(s.rt.block_on(run.join()).value());
    ASSERT_TRUE(logs->find("search coordinator cancelled").has_value());
    EXPECT_EQ(logs->find("search coordinator cancelled")->target, "td_desktop::daemon::search::coordinator");
    ASSERT_TRUE(logs->find("search coordinator startup evaluation complete").has_value());
    hold.release();
    // Reads the stack's own subscription to the coordinator, which does not depend on the worker
    // and so still sees the end of the rebuild.
    const auto seen = s.wait();
    EXPECT_EQ(seen.statuses.back(), "ready -");
    EXPECT_EQ(s.status().status, "ready");
    EXPECT_TRUE(s.has_document(ids[0]));
    // Clients saw the start of the rebuild only.
    std::vector<std::string> relayed;
    while (auto e = client.try_recv()) relayed.push_back(e->type + " " + e->payload.dump());
    // The worker's relay stopped with it, before the hold was released, so the later "ready"
    // status does not reach the hub.
    EXPECT_EQ(relayed, std::vector<std::string>{R"(search.status_snapshot {"reason":"initial_backfill","status":"rebuilding"})"});
    bool spanned = false;
    for (const auto& span : logs->take_spans()) spanned |= span.name == "search.startup_evaluation";
    EXPECT_TRUE(spanned);
}

TEST(SearchFacadeStatus, WithoutACoordinatorTheMetaRowDecides) {
    SearchStack s;
    td_application::facade::search::SearchFacade facade(s.index);
    auto ready = s.rt.block_on(facade.status());
    ASSERT_TRUE(ready);
    // With no coordinator to ask, a meta row that is not blocked counts as ready, even though no
    // rebuild has completed.
    EXPECT_EQ(ready->status, "ready");
    EXPECT_FALSE(ready->reason.has_value());
    s.sql("UPDATE search_index_meta SET search_blocked = 1, last_rebuild_started_at_ms = 7");
    auto blocked = s.rt.block_on(facade.status());
    ASSERT_TRUE(blocked);
    // The reason here is the facade's own, and the 7 just written shows that the times come from
    // the meta row.
    EXPECT_EQ(*blocked, (SearchStatusSnapshot{"unavailable", "search_blocked", 7, std::nullopt}));
    // Renaming the table makes every read of the meta row fail, while the index object itself
    // stays as it is.
    s.sql("ALTER TABLE search_index_meta RENAME TO moved_meta");
    auto failed = s.rt.block_on(facade.status());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, td_application::SearchFacadeError::Kind::Internal);
    EXPECT_TRUE(failed.error().to_string().starts_with("search failed: ")) << failed.error().to_string();
    // With a coordinator the coordinator's status is shown, whatever the meta says.
    td_application::facade::search::SearchFacade with(s.index, s.coordinator);
    // Puts the table back, still blocked and with the start time 7, so the two sources now differ.
    s.sql("ALTER TABLE moved_meta RENAME TO search_index_meta");
    auto shown = s.rt.block_on(with.status());
    ASSERT_TRUE(shown);
    // The status is the coordinator's, not yet evaluated and so without a reason; "search_blocked"
    // from the meta row does not show. The start time 7 is still the row's.
    EXPECT_EQ(*shown, (SearchStatusSnapshot{"unavailable", std::nullopt, 7, std::nullopt}));
}

// What a capture stores makes its entry searchable, and the same, whether the capture is indexed
// live, by a rebuild or by the start-up walk: a list over the inline bound, still staged, included.
TEST(LiveIndex, LiveRebuildAndStartUpIndexWhatIsStoredAlike) {
    SearchStack s;
    using Reps = std::vector<ClipboardRepresentation>;
    const std::string long_text = "alpha " + std::string(250, 'x') + " omega";  // 262 characters
    std::string long_list = "https://openinglink.example.org/start\n";
    // Repeated lines carry the list past the inline bound, with the two words searched for at its
    // far ends.
    for (int i = 0; i < 400; ++i) long_list += "https://host-" + std::to_string(i) + ".example.org/a-longer-page-name\n";
    long_list += "https://closinglink.example.org/end\n";
    struct Case {
        const char* name;
        Reps reps;
        const char* query;
        std::string document;  // file_type|mime_type|file_extensions
    };
    // The expected documents also fix how a list is classed: a single file among links makes it a
    // "file", extensions are put in lower case, ".bashrc" has none, and "archive.tar.gz" counts as
    // "gz".
    const std::vector<Case> cases = {
        {"text with html", {SearchStack::rep("text/plain", long_text), SearchStack::rep("text/html", "<b>markup</b>")},
         "alpha omega", "text|text/plain|[]"},
        {"uri list", {SearchStack::rep("text/uri-list", "# comment\n\nfile:///home/u/Report.PDF\n  https://example.org/page  \n")},
         "report example", "file|text/uri-list|[\"pdf\"]"},
        {"file names", {SearchStack::rep("text/uri-list", "file:///home/u/.bashrc\nfile:///home/u/archive.tar.gz\n")},
         "bashrc archive", "file|text/uri-list|[\"gz\"]"},
        // A word at its start and one past the inline bound.
        {"staged list", {SearchStack::rep("text/uri-list", long_list)}, "openinglink closinglink", "link|text/uri-list|[]"},
    };
    // Guards the staged case: if the bound were raised above this list, the case would pass
    // without testing staged payloads.
    ASSERT_GT(long_list.size(), ClipboardStorageConfig{}.inline_threshold_bytes);
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(s.capture(c.reps));
        // The live index is given the full payloads in the snapshot. The rebuild and the walk get
        // only the entry and must load the same content from storage.
        auto r = s.rt.block_on(s.live_index->index_entry(ids.back(), ClipboardSnapshot{c.reps, 1}));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->kind, LiveIndexOutcome::Kind::Indexed) << c.name;
    }
    // Run after each way of indexing, with the same expectations. `when` and the case name go into
    // the trace so that a failure shows which of the three went wrong.
    const auto expect_indexed = [&](const char* when) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(when) + ": " + cases[i].name);
            EXPECT_EQ(s.row("SELECT file_type || '|' || mime_type || '|' || file_extensions FROM search_document WHERE entry_id = '" +
                            ids[i] + "'"),
                      cases[i].document);
            td_core::SearchQuery q;
            q.text = cases[i].query;
            auto page = s.rt.block_on(s.index->search(q)).value();
            // Each query takes one word from either end of the content, so a cut-off payload would
            // give no result. The check is fatal because the next line reads the first result.
            ASSERT_EQ(page.results.size(), 1u);
            EXPECT_EQ(page.results[0].entry_id.str(), ids[i]);
            // The text has 262 characters, so this also fixes that the preview is cut at 200.
            if (i == 0) EXPECT_EQ(page.results[0].text_preview, long_text.substr(0, 200));
        }
    };
    expect_indexed("live");
    // The yardstick for the other two ways: the same entry ids and the same number of postings.
    const std::string live_rows = s.index_rows();

    s.manual();
    s.wait();
    expect_indexed("rebuild");
    EXPECT_EQ(s.index_rows(), live_rows);

    // The index lost them all; the start-up walk puts them back.
    for (const auto& id : ids) ASSERT_TRUE(s.rt.block_on(s.index->remove_entry(EntryId(id))));
    // Row ids start at 1 here, so a cursor of 0 puts every entry back in front of the walk.
    s.sql("UPDATE search_index_meta SET caught_up_entry_rowid = 0");
    s.evaluate();
    // The meta row records a completed rebuild, so this start walks the entries and does not
    // rebuild.
    s.wait(false);
    expect_indexed("start-up walk");
    EXPECT_EQ(s.index_rows(), live_rows);
}

TEST(LiveIndex, SkipsWithTheirReasons) {
    SearchStack s;
    const std::vector<ClipboardRepresentation> image = {SearchStack::rep("image/png", "\x89PNG....")};
    const std::vector<ClipboardRepresentation> plain = {SearchStack::rep("text/plain", "locked words")};
    const std::vector<ClipboardRepresentation> symbols = {SearchStack::rep("text/plain", "x")};
    const auto image_id = s.capture(image);
    const auto plain_id = s.capture(plain);
    const auto symbols_id = s.capture(symbols);
    // Folds the outcome into one text: the reason of a skip, or "indexed", so that an entry
    // indexed by mistake shows up in the comparison.
    const auto outcome = [&](const std::string& id, const std::vector<ClipboardRepresentation>& reps) {
        auto r = s.rt.block_on(s.live_index->index_entry(id, ClipboardSnapshot{reps, 1}));
        EXPECT_TRUE(r) << r.error().to_string();
        return r && r->kind == LiveIndexOutcome::Kind::Skipped ? r->reason : std::string("indexed");
    };
    EXPECT_EQ(outcome("no-such-entry", plain), "entry_not_found");
    EXPECT_EQ(outcome(image_id, image), "no_searchable_content");
    EXPECT_EQ(outcome(symbols_id, symbols), "no_postings");
    // All three skips are decided before the index is called, so nothing has to be undone.
    EXPECT_EQ(s.index->index_calls, 0);
    s.lock();
    // This entry has text that could be indexed; with the session locked, what is missing is the
    // key.
    EXPECT_EQ(outcome(plain_id, plain), "search_key_unavailable");
    EXPECT_EQ(s.index->index_calls, 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM search_document"), 0);
}

// The status and rebuild routes over the real coordinator: one manual rebuild at a time, its
// status while it runs, nothing started while the session is locked.
TEST(SearchRoutes, StatusAndManualRebuildThroughTheCoordinator) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    SearchStack s;
    s.capture_many(5);
    // Five entries and no completed rebuild, so this start rebuilds. That is why both times are
    // numbers in the first reply below.
    s.evaluate();
    (void)s.wait();
    auto setup = std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(s.dir / ".setup_status");
    // Marks the profile as set up, since the encryption facade is given this record along with the
    // space.
    ASSERT_TRUE(s.rt.block_on(setup->set_status({true, "space"})));
    auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(
        nullptr, nullptr, nullptr, std::make_shared<td_application::facade::search::SearchFacade>(s.index, s.coordinator));
    app->set_encryption(std::make_shared<td_application::facade::encryption::EncryptionFacade>(setup, s.space));
    auto state = td_webserver::api::DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
    td_test::http::Served served(td_webserver::api::search::router(state).into_handler(), 4);
    const auto send = [&](const std::string& method, const std::string& path) {
        // A new client for every request, so the replies do not depend on an earlier connection.
        return td_test::http::Client(served.port).send(method, path);
    };
    const auto data = [](const td_test::http::Reply& r) { return nlohmann::json::parse(r.body())["data"]; };

    auto ready = send("GET", "/search/status");
    ASSERT_EQ(ready.result_int(), 200u) << ready.body();
    EXPECT_EQ(data(ready)["state"], "ready");
    EXPECT_TRUE(data(ready)["reason"].is_null());
    EXPECT_TRUE(data(ready)["lastRebuildStartedAtMs"].is_number_integer());
    EXPECT_TRUE(data(ready)["lastRebuildCompletedAtMs"].is_number_integer());

    Hold hold;
    // Counted from now, so the listings of the start-up rebuild do not matter.
    s.entries->hold_call(0, hold.hook());
    logs->take();
    auto accepted = send("POST", "/search/rebuild");
    // The reply comes while the rebuild is still to be held, so the route answers on acceptance
    // and not on completion.
    EXPECT_EQ(accepted.result_int(), 202u);
    EXPECT_TRUE(accepted.body().starts_with(R"({"data":{"accepted":true},"ts":)")) << accepted.body();
    EXPECT_TRUE(logs->find("manual search index rebuild accepted").has_value());
    hold.reached();
    // Sent only after `reached`, so the first rebuild is certain to be running and the 409 is no
    // matter of timing.
    auto refused = send("POST", "/search/rebuild");
    EXPECT_EQ(refused.result_int(), 409u);
    EXPECT_EQ(refused.body(), R"({"code":"rebuild_already_running","message":"a rebuild is already in progress"})");
    EXPECT_TRUE(logs->find("manual rebuild rejected — already in progress").has_value());
    auto during = data(send("GET", "/search/status"));
    EXPECT_EQ(during["state"], "rebuilding");
    EXPECT_EQ(during["reason"], "manual_rebuild");
    hold.release();
    // `wait` reads the coordinator directly; the status route is asked only once the rebuild is
    // known to be over.
    EXPECT_EQ(s.wait().statuses.back(), "ready -");
    auto after = data(send("GET", "/search/status"));
    EXPECT_EQ(after["state"], "ready");
    EXPECT_TRUE(after["reason"].is_null());
    bool spanned = false;
    for (const auto& span : logs->take_spans())
        if (span.name == "search.request_manual_rebuild" && span.target == kCoordinatorTarget) spanned = true;
    EXPECT_TRUE(spanned);

    // The refusal left nothing behind: once the first rebuild has ended, a new one is accepted.
    EXPECT_EQ(send("POST", "/search/rebuild").result_int(), 202u);
    (void)s.wait();
    // Taken after the second rebuild has ended, so any increase would come from the requests made
    // while locked.
    const int rebuilds = s.index->rebuild_calls;
    s.lock();
    // Both routes are refused, the read-only one too, with the same status and body.
    for (const auto& [method, path] : {std::pair<std::string, std::string>{"POST", "/search/rebuild"}, {"GET", "/search/status"}}) {
        auto locked = send(method, path);
        EXPECT_EQ(locked.result_int(), 423u);
        EXPECT_EQ(locked.body(), R"({"code":"session_locked","message":"encryption session is locked"})");
    }
    EXPECT_EQ(s.index->rebuild_calls, rebuilds);
    // Asked directly, the coordinator still says ready: the lock is turned away at the route and
    // does not change its status.
    EXPECT_EQ(s.status().status, "ready");
}

}  // namespace

}  // namespace e2e_search_coordinator_test

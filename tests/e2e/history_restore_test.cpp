// The clipboard history on a real database with an unlocked session: copies read from a private X
// server through xclip are captured, listed, restored (read back with xclip), deleted and
// cleared.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "td_application/clipboard_capture/usecase.hpp"
#include "td_application/facade/clipboard_restore/facade.hpp"
#include "td_application/usecases/clipboard_history/clear_history.hpp"
#include "td_application/usecases/clipboard_history/list_entry_projections.hpp"
#include "td_infra/blob/blob_writer.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/clipboard/background_blob_worker.hpp"
#include "td_infra/clipboard/change_origin.hpp"
#include "td_infra/clipboard/content_hasher.hpp"
#include "td_infra/clipboard/normalizer.hpp"
#include "td_infra/clipboard/staged_payloads.hpp"
#include "td_infra/clipboard/thumbnail_generator.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/blob_repo.hpp"
#include "td_infra/db/repositories/clipboard_history_batch_repo.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"
#include "td_infra/db/repositories/file_transfer_repo.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_infra/security/decrypting_history_batch_repo.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_platform/clipboard/local_clipboard.hpp"
#include "td_platform/clipboard/selection_policy.hpp"
#include "td_test/fixed_device.hpp"
#include "td_test/images.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/xvfb.hpp"
#include "tdlib/async/runtime.hpp"

namespace e2e_history_restore_test {

namespace {

using namespace td_core::clipboard;
using namespace td_infra;
using namespace td_application::usecases::clipboard_history;
using td_core::Bytes;
using td_core::RepresentationId;
using Kind = PayloadState::Kind;
namespace fs = std::filesystem;

// Counts what each listing call returned.
class CountingEntries final : public td_core::ports::ClipboardEntryRepositoryPort {
public:
    // Wraps another repository and forwards each call unchanged, so it can stand wherever the use
    // cases expect the port.
    explicit CountingEntries(std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> inner)
        : inner_(std::move(inner)) {}
    // Sizes in call order. There is no lock, so read or clear it while no coroutine is using the
    // repository, as the tests do after `block_on` has returned.
    std::vector<std::size_t> batches;

    td_core::ports::Task<void> save_entry(const ClipboardEntry& e, const ClipboardSelection& s) override {
        co_return co_await inner_->save_entry(e, s);
    }
    td_core::ports::Task<std::optional<ClipboardEntry>> get_entry(const td_core::EntryId& id) override {
        co_return co_await inner_->get_entry(id);
    }
    td_core::ports::Task<std::vector<ClipboardEntry>> list_entries(std::uint64_t limit, std::uint64_t offset) override {
        auto r = co_await inner_->list_entries(limit, offset);
        // A failed listing adds no size; its error goes back to the caller as it came.
        if (r) batches.push_back(r->size());
        co_return r;
    }
    td_core::ports::Task<bool> touch_entry(const td_core::EntryId& id, std::int64_t ms) override {
        co_return co_await inner_->touch_entry(id, ms);
    }
    td_core::ports::Task<std::uint64_t> delete_entry(const td_core::EntryId& id) override {
        co_return co_await inner_->delete_entry(id);
    }
    td_core::ports::Task<std::optional<td_core::EntryId>> find_entry_by_snapshot_hash(const std::string& h) override {
        co_return co_await inner_->find_entry_by_snapshot_hash(h);
    }

private:
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> inner_;
};

// The storage side of the daemon over one data directory: the capture pipeline with its cache,
// spool and blob worker, the encrypting repositories, and the history use cases.
struct History {
    // Declared first so that it is destroyed last: the database, spool and blob files below all
    // live in this directory.
    td_test::TempDir dir;
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    db::DbPool pool = db::init_db_pool((dir / "tandrel.db").string()).value();
    // The cipher adapter is built from this session before the constructor body sets a key, so it
    // has to follow later key changes. The paging test depends on that when it switches keys
    // between captures.
    security::session::EncryptionSession session;
    std::shared_ptr<td_core::BlobCipherPort> cipher =
        std::make_shared<security::blob_cipher_adapter::BlobCipherAdapter>(session);
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> reps =
        std::make_shared<security::decrypting_representation_repo::DecryptingRepresentationRepository>(
            std::make_shared<db::repositories::SqliteRepresentationRepository>(pool), cipher);
    // The counter sits outside the encrypting layer, so the sizes it records are those of the
    // lists that layer hands to the use cases.
    std::shared_ptr<CountingEntries> entries =
        std::make_shared<CountingEntries>(std::make_shared<security::encrypting_entry_repository::EncryptingEntryRepository>(
            std::make_shared<db::repositories::SqliteClipboardEntryRepository>(pool), cipher));
    std::shared_ptr<td_core::ports::ClipboardEventWriterPort> events =
        std::make_shared<security::encrypting_clipboard_event_writer::EncryptingClipboardEventWriter>(
            std::make_shared<db::repositories::SqliteClipboardEventRepository>(pool), cipher);
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selections =
        std::make_shared<db::repositories::SqliteClipboardSelectionRepository>(pool);
    std::shared_ptr<db::repositories::SqliteThumbnailRepository> thumbnails =
        std::make_shared<db::repositories::SqliteThumbnailRepository>(pool);
    std::shared_ptr<clipboard::representation_cache::RepresentationCache> cache =
        std::make_shared<clipboard::representation_cache::RepresentationCache>(1000, 104'857'600);
    std::shared_ptr<clipboard::spool_manager::SpoolManager> spool;
    std::shared_ptr<security::encrypted_blob_store::EncryptedBlobStore> blob_store;
    // The sending end goes to the spool queue; the receiving end stays here. No task reads it in
    // the background: `drain_worker` takes the jobs by hand, so a test decides when a staged
    // payload moves on to its blob.
    std::pair<clipboard::BlobWorkerSender, clipboard::BlobWorkerReceiver> channel =
        tdlib::async::mpsc::channel<RepresentationId>(clipboard::kBlobWorkerChannelCapacity);
    std::shared_ptr<tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>();
    std::shared_ptr<td_application::clipboard_capture::CaptureClipboardUseCase> capture_usecase;
    std::shared_ptr<clipboard::background_blob_worker::BackgroundBlobWorker> worker;

    History() {
        // The array holds a 7 followed by 31 zero bytes. The paging test builds the same bytes as
        // its own key, so the two must change together.
        session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{7}));
        fs::create_directories(dir / "spool");
        fs::create_directories(dir / "blobs");
        spool = std::make_shared<clipboard::spool_manager::SpoolManager>(dir / "spool", 1'000'000'000);
        auto config = std::make_shared<ClipboardStorageConfig>();
        // The capture side and the blob worker below share `cache`, `spool` and `reps`: what a
        // capture stages is what the worker later picks up by its id.
        capture_usecase = std::make_shared<td_application::clipboard_capture::CaptureClipboardUseCase>(
            td_application::clipboard_capture::CaptureServices{
                entries, events, std::make_shared<td_platform::clipboard::SelectRepresentationPolicyV1>(),
                std::make_shared<clipboard::normalizer::ClipboardNormalizer>(config), std::make_shared<td_test::FixedDevice>(), cache,
                std::make_shared<clipboard::durable_spool_queue::DurableSpoolQueue>(spool, channel.first, cache, reps),
                clock});
        // Kept as a member because it has two users: the worker writes blobs through it and the
        // restore use case reads them back. Both need the same session key.
        blob_store = std::make_shared<security::encrypted_blob_store::EncryptedBlobStore>(
            std::make_shared<blob::filesystem_store::FilesystemBlobStore>(dir / "blobs"), session);
        clipboard::background_blob_worker::BlobWorkerServices s{
            cache,
            spool,
            reps,
            std::make_shared<blob::blob_writer::BlobWriter>(
                blob_store, std::make_shared<db::repositories::SqliteBlobRepository>(pool), clock),
            std::make_shared<clipboard::Blake3ContentHasher>(),
            thumbnails,
            std::make_shared<clipboard::ThumbnailGenerator>(),
            clock,
            std::make_shared<tdlib::async::SystemMonotonicClock>()};
        // The callback holds `this`, so a History must stay where it was built for as long as the
        // worker exists.
        s.session_ready = [this] { return session.is_ready(); };
        worker = std::make_shared<clipboard::background_blob_worker::BackgroundBlobWorker>(std::move(s));
    }

    // The result has three cases: an error, an empty optional for a skipped snapshot, or the new
    // entry's id. The first two fail the test and give an empty string, so the caller goes on with
    // an id that matches no row.
    std::string capture(ClipboardSnapshot snapshot) {
        auto r = rt.block_on(capture_usecase->run(std::move(snapshot), ClipboardChangeOrigin::LocalCapture, std::nullopt));
        EXPECT_TRUE(r && *r) << (r ? "skipped" : r.error().to_string());
        return r && *r ? (*r)->str() : std::string();
    }
    // Hands every staged representation queued so far to the blob worker; waits up to `wait`
    // for the background spool hand-off to queue more.
    void drain_worker(std::chrono::milliseconds wait = std::chrono::milliseconds(500)) {
        // The wait measures quiet time, not total time. A job finished at 300 ms moves the
        // earliest end to 800 ms with the default wait, and a call that finds nothing still takes
        // the full 500 ms.
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet_since < wait) {
            if (auto id = channel.second.try_recv()) {
                // Each job runs to its end before the next is taken, and the quiet period restarts
                // after it, so slow processing does not use up the wait.
                EXPECT_TRUE(rt.block_on(worker->process_with_retry(*id))) << id->str();
                quiet_since = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    // Built without the batch repository that the paging test passes, so this listing works from
    // the separate repositories. `value()` throws on an error, which fails the test at once.
    std::vector<EntryProjection> list(std::uint64_t limit) {
        ListEntryProjectionsUseCase usecase(entries, selections, reps, thumbnails,
                                            std::make_shared<db::repositories::SqliteFileTransferRepository>(pool));
        return rt.block_on(usecase.execute(limit, 0)).value();
    }
    // `entries` is the counting wrapper, so listings made while clearing are recorded.
    // StagedPayloads gets both the cache and the spool, because a payload that has not reached its
    // blob can sit in either.
    HistoryDeleteParts delete_parts() {
        return {dir / "file-cache", entries, selections, events, reps, nullptr, nullptr,
                std::make_shared<clipboard::StagedPayloads>(cache, spool)};
    }
};

// The caller chooses the representation id, so a test can look the row, the cached bytes and the
// spool file up by a known name. Ids must differ within one History.
ClipboardSnapshot text_snapshot(const std::string& rep_id, const std::string& text) {
    return ClipboardSnapshot{
        {ClipboardRepresentation(RepresentationId(rep_id), "text", Bytes(text.begin(), text.end()), "text/plain")},
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()};
}

// Noise hardly compresses, so the file stays large for its side length, where a flat picture would
// shrink to very little.
std::string noise_png(std::uint32_t side) {
    const auto png = td_test::noise_png(side, side, 7);
    return std::string(png.begin(), png.end());
}

TEST(HistoryOnRealStorage, CaptureListRestoreDelete) {
    TD_SKIP_WITHOUT_XVFB();
    td_test::Xvfb xvfb;
    History h;
    auto clipboard = td_platform::clipboard::LocalClipboard::create({xvfb.display().c_str(), std::chrono::seconds(2)}).value();
    // Puts data on the X selection, reads it through the platform clipboard and stores it, as a
    // copy in another application would be. An empty target leaves the choice of type to xclip's
    // default.
    auto copy_and_capture = [&](const std::string& data, const std::string& target) {
        td_test::xclip_copy(xvfb.display(), data, target);
        // xclip takes the selection in a child it forks: wait until the new owner serves the
        // data, so the read sees one owner only.
        for (int i = 0; i < 250 && td_test::xclip_paste(xvfb.display(), target) != data; ++i) {
            // At most 250 pauses of 20 ms, about 5 s besides the time xclip takes. If the data
            // never appears the read goes ahead, and the checks on the rows report the difference.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto snapshot = clipboard->read_snapshot();
        // The lambda returns a string, so an ASSERT, which returns nothing, cannot be used here.
        if (!snapshot) {
            ADD_FAILURE() << snapshot.error().message;
            return std::string();
        }
        return h.capture(std::move(*snapshot));
    };

    // Capture: two links, an image big enough for a blob and a thumbnail, a file list.
    const std::string links = "https://a.example/one\nhttps://b.example/two";
    const std::string links_id = copy_and_capture(links, "");
    const std::string png = noise_png(120);
    const std::string image_id = copy_and_capture(png, "image/png");
    // The image needs its blob and thumbnail before the listing below, which expects a thumbnail
    // address and dimensions.
    h.drain_worker();
    const fs::path file = h.dir / "report.txt";
    // The temporary stream closes at the end of this statement, so the five bytes are on disk
    // before the path is copied; the listing reports them as size 5.
    std::ofstream(file) << "12345";
    const std::string files_id = copy_and_capture("file://" + file.string(), "text/uri-list");

    auto rows = h.list(50);
    // Newest first: the file list, the image, then the links. The indexes below depend on this
    // order.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, files_id);
    EXPECT_EQ(rows[0].file_sizes, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(rows[1].id, image_id);
    EXPECT_TRUE(rows[1].preview.starts_with("Image (")) << rows[1].preview.substr(0, 80);
    ASSERT_TRUE(rows[1].thumbnail_url);
    EXPECT_TRUE(rows[1].thumbnail_url->starts_with("/clipboard/thumbnails/")) << *rows[1].thumbnail_url;
    EXPECT_EQ(rows[1].image_width, 120u);
    EXPECT_EQ(rows[1].image_height, 120u);
    EXPECT_EQ(rows[2].id, links_id);
    EXPECT_EQ(rows[2].preview, links);
    EXPECT_EQ(rows[2].link_urls, (std::vector<std::string>{"https://a.example/one", "https://b.example/two"}));

    // Restore: the text is back for other applications and the entry moves first.
    auto tracker = std::make_shared<clipboard::change_origin::ChangeOriginTracker>();
    auto writer = std::make_shared<td_application::clipboard_write::ClipboardWriteCoordinator>(clipboard, tracker);
    namespace restore = td_application::usecases::clipboard_restore::restore_selection;
    // Restore gets the blob store as well as the representations, since a payload that has left
    // the inline column must be read from its blob.
    auto restore_usecase = std::make_shared<restore::RestoreSelectionUseCase>(
        restore::RestoreServices{h.entries, h.selections, h.reps, h.blob_store, writer, h.clock, false});
    td_application::facade::clipboard_restore::ClipboardRestoreFacade facade(restore_usecase, h.entries, h.clock);
    ASSERT_TRUE(h.rt.block_on(facade.restore_entry(links_id)));
    EXPECT_EQ(td_test::xclip_paste(xvfb.display()), links);
    // The links were the oldest of three entries, so coming first shows that the restore updated
    // the entry's time.
    EXPECT_EQ(h.list(1).at(0).id, links_id);

    // A 1 MiB text still staged holds only its preview inline: refused, never cut down.
    std::string big(1 << 20, 'x');
    // Newlines replace characters rather than adding any, so the text stays at 1,048,576 bytes.
    for (std::size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
    const std::string big_id = h.capture(text_snapshot("big-text", big));
    auto staged = h.rt.block_on(h.reps->get_representation_by_id(RepresentationId("big-text"))).value().value();
    // These two checks set up the refusal: the payload is staged, yet inline data exists. A
    // restore that looked just for inline data would put the shortened preview on the clipboard.
    ASSERT_TRUE(staged.payload_state().is(Kind::Staged));
    ASSERT_TRUE(staged.inline_data());
    auto refused = h.rt.block_on(facade.restore_entry(big_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "clipboard restore failed: Representation has no data: big-text");
    // The clipboard still holds the links, so the refusal came before anything was written to it.
    EXPECT_EQ(td_test::xclip_paste(xvfb.display()), links);
    // Once in its blob it comes back whole.
    h.drain_worker();
    ASSERT_TRUE(h.rt.block_on(facade.restore_entry(big_id)));
    EXPECT_EQ(td_test::xclip_paste(xvfb.display()), big);
    EXPECT_EQ(h.list(1).at(0).id, big_id);

    // Delete: an entry still staged takes its spool file and cached bytes with it.
    const std::string pending_id = h.capture(text_snapshot("pending", std::string(100'000, 'p')));
    // The spool file is named after the representation id, without an extension.
    const fs::path spool_file = h.dir / "spool" / "pending";
    // The spool is written in the background, so allow up to 1000 pauses of 5 ms. Do not drain the
    // worker here: it would take the payload out of the staged state that this part is about.
    for (int i = 0; i < 1000 && !fs::exists(spool_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(spool_file));
    ASSERT_TRUE(h.cache->get_now(RepresentationId("pending")));
    DeleteClipboardEntryUseCase del(h.delete_parts());
    ASSERT_TRUE(h.rt.block_on(del.execute(pending_id)));
    EXPECT_FALSE(fs::exists(spool_file));
    EXPECT_FALSE(h.cache->get_now(RepresentationId("pending")));
    // The outer value says the read itself worked; the optional inside it must be empty, meaning
    // the row is gone.
    EXPECT_FALSE(h.rt.block_on(h.reps->get_representation_by_id(RepresentationId("pending"))).value());
    ASSERT_TRUE(h.rt.block_on(del.execute(image_id)));
    rows = h.list(50);
    // Five entries were captured: links, image, file list, big text and pending. Two were deleted,
    // which leaves three.
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_NE(row.id, image_id);
    EXPECT_TRUE(fs::exists(file));  // a user's file named by a file list is never touched
}

TEST(HistoryOnRealStorage, ClearsCapturedHistoryInBatches) {
    History h;
    // One coroutine makes all the captures under a single `block_on`. It uses the lambda's
    // captures after suspending, so the lambda has to be a named object that outlives the run.
    auto fill = [&]() -> boost::asio::awaitable<int> {
        int captured = 0;
        for (int i = 0; i < 2500; ++i) {
            // Both the id and the text carry the index, so no snapshot repeats an earlier one and
            // 2500 separate entries are stored.
            auto snapshot = text_snapshot("r" + std::to_string(i), "entry " + std::to_string(i));
            auto r = co_await h.capture_usecase->run(std::move(snapshot), ClipboardChangeOrigin::LocalCapture, std::nullopt);
            if (r && *r) ++captured;
        }
        co_return captured;
    };
    ASSERT_EQ(h.rt.block_on(fill()), 2500);
    // Drops sizes recorded so far, so that the comparison below covers the clearing alone.
    h.entries->batches.clear();

    // The temporary use case lives until the end of this full expression, and so through the whole
    // `block_on`.
    auto result = h.rt.block_on(ClearHistoryUseCase(h.delete_parts()).execute());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->deleted_count, 2500u);
    EXPECT_TRUE(result->failed_entries.empty());
    // Three listings cover 2500 entries: 1000, 1000 and 500. The short third batch ends the work,
    // as a fourth listing would have added another size.
    EXPECT_EQ(h.entries->batches, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_TRUE(h.list(10).empty());
}

// Entries sealed under a key the device no longer holds do not open: paging the history with
// limit 100, the way the daemon reads its pages, still gives every entry that opens, whether the
// client follows `next_offset` or steps by the limit until a short page.
TEST(HistoryOnRealStorage, PagingPastEntriesThatDoNotOpenGivesEveryOneThatDoes) {
    History h;
    const td_core::MasterKey own(std::array<std::uint8_t, 32>{7});
    const td_core::MasterKey foreign(std::array<std::uint8_t, 32>{9});
    std::set<std::string> readable;
    auto fill = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 204; ++i) {
            // Every third entry stays closed, and so does the whole run from 90 to 130: 91 is not
            // a multiple of 3 but falls in the run. Of 204 entries, 136 are not multiples of 3 and
            // 27 of those lie in the run, which leaves 109 that open.
            const bool opens = i % 3 != 0 && (i < 90 || i > 130);
            // The key must be switched before the capture, because the entry is sealed with the
            // key the session holds at that time.
            h.session.set_master_key(opens ? own : foreign);
            auto snapshot = text_snapshot("r" + std::to_string(i), "entry " + std::to_string(i));
            auto r = co_await h.capture_usecase->run(std::move(snapshot), ClipboardChangeOrigin::LocalCapture, std::nullopt);
            if (r && *r && opens) readable.insert((*r)->str());
        }
    };
    h.rt.block_on(fill());
    // Back to the device's own key, so the entries sealed under the other one fail to open while
    // paging.
    h.session.set_master_key(own);
    // More than one page has to be readable, or neither loop below would get past its first
    // request.
    ASSERT_GT(readable.size(), 100u);
    ListEntryProjectionsUseCase usecase(
        h.entries, h.selections, h.reps, h.thumbnails, std::make_shared<db::repositories::SqliteFileTransferRepository>(h.pool),
        std::make_shared<security::decrypting_history_batch_repo::DecryptingHistoryBatchRepository>(
            std::make_shared<db::repositories::SqliteClipboardHistoryBatchRepository>(h.pool), h.cipher));

    std::set<std::string> by_next, by_limit;
    for (std::uint64_t offset = 0;;) {
        auto page = h.rt.block_on(usecase.page(100, offset)).value();
        // Following `next_offset` must not give a row twice, so a failed insert is an error here.
        for (const auto& row : page.rows) EXPECT_TRUE(by_next.insert(row.id).second) << row.id << " listed twice";
        // A short page means the end. This holds only if a page is filled up past entries that do
        // not open: cutting the first 100 stored entries down to the readable ones would stop the
        // loop too early.
        if (page.rows.size() < 100) break;
        offset = page.next_offset;
    }
    for (std::uint64_t offset = 0;; offset += 100) {
        auto rows = h.rt.block_on(usecase.execute(100, offset)).value();
        // Repeats are allowed here, unlike above. A page filled from beyond its first 100 stored
        // entries can overlap the page that starts at the next multiple of 100.
        for (const auto& row : rows) by_limit.insert(row.id);
        if (rows.size() < 100) break;
    }
    // Comparing whole sets catches a missed entry as well as one that should not have opened.
    EXPECT_EQ(by_next, readable);
    EXPECT_EQ(by_limit, readable);
}

}  // namespace

}  // namespace e2e_history_restore_test

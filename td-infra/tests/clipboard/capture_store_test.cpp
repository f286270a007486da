// Capture to storage on a real database file and data directory with an unlocked session: the
// pipeline, the encrypting event writer, the spool queue and the blob worker over the encrypted
// blob store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clipboard/fakes.hpp"
#include "td_application/clipboard_capture/usecase.hpp"
#include "td_infra/blob/blob_writer.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/clipboard/background_blob_worker.hpp"
#include "td_infra/clipboard/content_hasher.hpp"
#include "td_infra/clipboard/normalizer.hpp"
#include "td_infra/clipboard/thumbnail_generator.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/blob_repo.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_test/fixed_device.hpp"
#include "td_test/temp_dir.hpp"

namespace clipboard_capture_store_test {

namespace {

using namespace td_core::clipboard;
using namespace td_infra;
using td_core::Bytes;
using td_core::RepresentationId;
using td_infra_test::block;
using Kind = PayloadState::Kind;

// Runs clipboard capture end to end over a real database file, spool directory and blob directory,
// and checks what each stage leaves on disk. A capture writes its entry and event through the
// encrypting repositories, and content too large to keep inline goes to the spool while its id is
// sent down a channel. No worker loop runs here: a test receives the ids and calls the worker
// itself, so it can look at the state before and after. Capture side and worker share one cache,
// spool, representation repository and session. The policy below picks the first representation
// with bytes for every role.
struct FirstNonEmpty final : SelectRepresentationPolicyPort {
    // Fails when the snapshot has no representations or only empty ones; otherwise the order in
    // the snapshot decides, so tests control the choice by what they list first.
    std::expected<RepresentationSelection, SelectionPolicyError> select(const ClipboardSnapshot& s) const override {
        for (const auto& r : s.representations)
            if (!r.bytes().empty()) return RepresentationSelection{r.id(), {}, r.id(), r.id()};
        return std::unexpected(SelectionPolicyError{});
    }
};

// Members are initialised in declaration order and destroyed in reverse, and the order matters:
// the pool opens a file inside dir, the cipher is built on session, and reps needs both pool and
// cipher. Keep dir first so the directory outlives everything that uses files in it.
struct Store {
    td_test::TempDir dir;
    db::DbPool pool = db::init_db_pool((dir / "tandrel.db").string()).value();
    security::session::EncryptionSession session;
    std::shared_ptr<td_core::BlobCipherPort> cipher = std::make_shared<security::blob_cipher_adapter::BlobCipherAdapter>(session);
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> reps =
        std::make_shared<security::decrypting_representation_repo::DecryptingRepresentationRepository>(
            std::make_shared<db::repositories::SqliteRepresentationRepository>(pool), cipher);
    std::shared_ptr<clipboard::representation_cache::RepresentationCache> cache =
        std::make_shared<clipboard::representation_cache::RepresentationCache>(1000, 104'857'600);
    std::shared_ptr<clipboard::spool_manager::SpoolManager> spool;
    // The sender goes to the spool queue in the constructor; the receiver stays here for the tests
    // to poll.
    std::pair<clipboard::BlobWorkerSender, clipboard::BlobWorkerReceiver> channel =
        tdlib::async::mpsc::channel<RepresentationId>(100);
    std::shared_ptr<td_application::clipboard_capture::CaptureClipboardUseCase> usecase;
    std::shared_ptr<clipboard::background_blob_worker::BackgroundBlobWorker> worker;

    Store() {
        // The store starts unlocked, with a key of one byte 7 followed by 31 zeros. Tests that
        // need a locked session clear it afterwards.
        session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{7}));
        std::filesystem::create_directories(dir / "spool");
        std::filesystem::create_directories(dir / "blobs");
        spool = std::make_shared<clipboard::spool_manager::SpoolManager>(dir / "spool", 1'000'000'000);
        auto config = std::make_shared<ClipboardStorageConfig>();
        auto clock = std::make_shared<tdlib::async::SystemClock>();
        usecase = std::make_shared<td_application::clipboard_capture::CaptureClipboardUseCase>(
            td_application::clipboard_capture::CaptureServices{
                std::make_shared<security::encrypting_entry_repository::EncryptingEntryRepository>(
                    std::make_shared<db::repositories::SqliteClipboardEntryRepository>(pool), cipher),
                std::make_shared<security::encrypting_clipboard_event_writer::EncryptingClipboardEventWriter>(
                    std::make_shared<db::repositories::SqliteClipboardEventRepository>(pool), cipher),
                std::make_shared<FirstNonEmpty>(), std::make_shared<clipboard::normalizer::ClipboardNormalizer>(config),
                std::make_shared<td_test::FixedDevice>(), cache,
                std::make_shared<clipboard::durable_spool_queue::DurableSpoolQueue>(spool, channel.first, cache, reps),
                clock});
        // Blob files are sealed by this wrapper from the session itself, while database content
        // goes through the cipher adapter. Clearing the session is meant to lock both paths.
        auto blob_store = std::make_shared<security::encrypted_blob_store::EncryptedBlobStore>(
            std::make_shared<blob::filesystem_store::FilesystemBlobStore>(dir / "blobs"), session);
        clipboard::background_blob_worker::BlobWorkerServices s{
            cache,
            spool,
            reps,
            std::make_shared<blob::blob_writer::BlobWriter>(
                blob_store, std::make_shared<db::repositories::SqliteBlobRepository>(pool), clock),
            std::make_shared<clipboard::Blake3ContentHasher>(),
            std::make_shared<db::repositories::SqliteThumbnailRepository>(pool),
            std::make_shared<clipboard::ThumbnailGenerator>(),
            clock,
            std::make_shared<td_infra_test::RecordingClock>()};
        // Asks the session at each call instead of storing the answer, so an unlock after
        // construction is noticed. It captures this, so a Store must stay where it was built.
        s.session_ready = [this] { return session.is_ready(); };
        worker = std::make_shared<clipboard::background_blob_worker::BackgroundBlobWorker>(std::move(s));
    }

    // The result is nested: an error means the capture failed, an empty optional that it was
    // skipped. Use this only where an entry must result; a test expecting a refusal calls the use
    // case directly.
    td_core::EntryId capture(ClipboardSnapshot snap) {
        auto r = block(usecase->run(std::move(snap), ClipboardChangeOrigin::LocalCapture, std::nullopt));
        EXPECT_TRUE(r && *r) << (r ? "skipped" : r.error().to_string());
        return **r;
    }
    // Waits for the background spool hand-off and processes what it queued.
    std::vector<std::string> drain_worker(std::size_t expected) {
        std::vector<std::string> ids;
        // Gives up after 2000 turns, about four seconds of 2 ms sleeps if nothing arrives. It may
        // then return fewer ids than expected, so the caller checks the count.
        for (int i = 0; i < 2000 && ids.size() < expected; ++i) {
            if (auto id = channel.second.try_recv()) {
                EXPECT_TRUE(block(worker->process_with_retry(*id)));
                ids.push_back(id->str());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return ids;
    }
    std::string raw_inline(const std::string& rep_id) {
        auto c = pool.get().value();
        return c->query_text("SELECT CAST(inline_data AS TEXT) FROM clipboard_snapshot_representation WHERE id = '" +
                             rep_id + "'")
            .value_or("<none>");
    }
};

ClipboardRepresentation text_rep(const std::string& id, std::size_t size, const std::string& format = "text",
                                 const std::string& mime = "text/plain") {
    Bytes b(size, 'x');
    // Repeats the alphabet, so byte 26 is 'a' again. The content depends on size alone: two
    // representations of the same size hold identical bytes whatever their id or format.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
    return ClipboardRepresentation(RepresentationId(id), format, std::move(b), mime);
}

TEST(CaptureStore, InlineTextIsSealedOnDiskAndStagedTextBecomesABlob) {
    Store s;
    s.capture(ClipboardSnapshot{{text_rep("small", 16384)}, 1});
    auto raw = s.raw_inline("small");
    EXPECT_TRUE(raw.starts_with("{")) << raw.substr(0, 40);
    // The plain text starts with this run and repeats it every 26 bytes, so finding it would mean
    // the content was stored unsealed.
    EXPECT_EQ(raw.find("abcdefghij"), std::string::npos);
    auto event_rep = block(s.reps->get_representation_by_id(RepresentationId("small")));
    ASSERT_TRUE(event_rep && *event_rep);
    EXPECT_TRUE((*event_rep)->payload_state().is(Kind::Inline));

    // Over the bound: staged with a preview, spooled, then stored once as a blob file for both
    // representations of the same bytes.
    s.capture(ClipboardSnapshot{{text_rep("big", 16385), text_rep("raw", 16385, "UTF8_STRING", "text/plain;charset=utf-8")}, 2});
    // Still staged however fast the spool hand-off is, because nothing is processed until
    // drain_worker is called.
    auto staged = block(s.reps->get_representation_by_id(RepresentationId("big"))).value().value();
    EXPECT_TRUE(staged.payload_state().is(Kind::Staged));
    EXPECT_EQ(staged.size_bytes(), 16385);
    // Both ids are queued although their bytes are equal; the sharing happens only when the blob
    // is stored.
    auto ids = s.drain_worker(2);
    EXPECT_EQ(ids.size(), 2u);
    auto big = block(s.reps->get_representation_by_id(RepresentationId("big"))).value().value();
    auto raw_rep = block(s.reps->get_representation_by_id(RepresentationId("raw"))).value().value();
    // Checked before the ids are compared, so that equal ids mean one shared blob and not two that
    // are missing.
    ASSERT_TRUE(big.payload_state().is(Kind::BlobReady));
    EXPECT_EQ(big.blob_id(), raw_rep.blob_id());
    EXPECT_FALSE(std::filesystem::exists(s.dir / "spool" / "big"));
    std::size_t blob_files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(s.dir / "blobs")) {
        if (!e.is_regular_file()) continue;
        ++blob_files;
        std::ifstream in(e.path(), std::ios::binary);
        // Zeroed so that a file shorter than four bytes compares unequal. An unsealed file would
        // begin with "abcd".
        char magic[4] = {};
        in.read(magic, 4);
        EXPECT_EQ(std::string(magic, 4), "TDBL");
    }
    EXPECT_EQ(blob_files, 1u);
}

TEST(CaptureStore, LargeImageCapturedWhileLockedWaitsForTheUnlock) {
    Store s;
    s.session.clear();
    // No inline data at all, so the capture itself needs no key.
    Bytes image(20000, 0);
    s.capture(ClipboardSnapshot{{ClipboardRepresentation(RepresentationId("img"), "image", image, "image/png")}, 1});
    // Polls by hand for up to about two seconds, since drain_worker would process the id at once,
    // while the session is still locked.
    auto id = s.channel.second.try_recv();
    for (int i = 0; i < 1000 && !id; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        id = s.channel.second.try_recv();
    }
    ASSERT_TRUE(id);
    EXPECT_TRUE(block(s.reps->get_representation_by_id(RepresentationId("img"))).value()->payload_state().is(Kind::Staged));
    EXPECT_TRUE(std::filesystem::exists(s.dir / "spool" / "img"));

    // The same key bytes as in the constructor. The worker then finishes the id received while
    // locked, without a second capture.
    s.session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{7}));
    ASSERT_TRUE(block(s.worker->process_with_retry(*id)));
    EXPECT_TRUE(block(s.reps->get_representation_by_id(RepresentationId("img"))).value()->payload_state().is(Kind::BlobReady));
}

TEST(CaptureStore, TextIsRefusedWholeWhileLocked) {
    Store s;
    s.session.clear();
    // Ten bytes are well within the inline bound, so this content has to be sealed during the
    // capture itself, unlike the image above.
    auto r = block(s.usecase->run(ClipboardSnapshot{{text_rep("t", 10)}, 1}, ClipboardChangeOrigin::LocalCapture,
                                  std::nullopt));
    ASSERT_FALSE(r);
    // The read itself must succeed and find nothing: the refused capture left no representation
    // row behind.
    EXPECT_FALSE(block(s.reps->get_representation_by_id(RepresentationId("t"))).value());
}

}  // namespace

}  // namespace clipboard_capture_store_test

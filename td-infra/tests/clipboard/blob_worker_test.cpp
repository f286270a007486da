/*
 * Drives the background blob worker with in-memory fakes for rows, blobs and thumbnails, but with
 * the project's own spool manager and cache. The fixture wires these together; a test stages a
 * payload, runs the worker on it, then inspects the row state, stored blobs, spool files and
 * recorded delays. Most tests call the retry path directly for one id, while the last one feeds
 * ids through the channel into the worker's run loop.
 */
#include "td_infra/clipboard/background_blob_worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "clipboard/fakes.hpp"
#include "td_infra/clipboard/content_hasher.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/image/image.hpp"

namespace clipboard_blob_worker_test {

namespace {

using namespace td_infra::clipboard;
using td_core::Bytes;
using td_core::RepresentationId;
using td_core::clipboard::PayloadState;
using td_infra_test::block;
using Kind = PayloadState::Kind;
using tdlib::error::Error;

// Thumbnail rows held in a map keyed by representation id, which tests read and seed directly. The
// mutex guards the two coroutine methods, and neither awaits while holding it.
struct FakeThumbnails final : td_core::ports::ThumbnailRepositoryPort {
    std::mutex mu;
    std::map<std::string, td_core::clipboard::RepresentationThumbnail> rows;
    td_infra_test::Task<std::optional<td_core::clipboard::RepresentationThumbnail>> get_thumbnail(
        const RepresentationId& id) override {
        std::lock_guard lk(mu);
        auto it = rows.find(id.str());
        if (it == rows.end()) co_return std::nullopt;
        co_return it->second;
    }
    td_infra_test::Task<void> insert_thumbnail(const td_core::clipboard::RepresentationThumbnail& t) override {
        std::lock_guard lk(mu);
        // Overwrites an existing row, so a worker that replaced a thumbnail it should keep would
        // be caught by the test that seeds one.
        rows.insert_or_assign(t.representation_id.str(), t);
        co_return std::expected<void, Error>{};
    }
};

// Records which entry point made the thumbnail; decodes like the real generator would.
struct FakeGenerator final : td_core::clipboard::ThumbnailGeneratorPort {
    std::vector<std::string> calls;
    boost::asio::awaitable<std::expected<td_core::clipboard::GeneratedThumbnail, Error>> generate_from_bytes(
        std::span<const std::uint8_t> bytes) override {
        // Recorded before decoding, so an attempt that fails on bad data still shows up in calls.
        calls.push_back("bytes");
        auto img = tdlib::image::decode(bytes);
        if (!img) co_return std::unexpected(Error::msg(img.error().to_string()));
        co_return td_core::clipboard::GeneratedThumbnail{{1, 2, 3}, "image/webp", static_cast<std::int32_t>(img->width),
                                                         static_cast<std::int32_t>(img->height)};
    }
    boost::asio::awaitable<std::expected<td_core::clipboard::GeneratedThumbnail, Error>> generate_from_rgba(
        std::span<const std::uint8_t>, std::uint32_t w, std::uint32_t h) override {
        // The pixels are ignored; width and height pass straight into the result, so a test can
        // see which dimensions the worker handed over.
        calls.push_back("rgba");
        co_return td_core::clipboard::GeneratedThumbnail{{4, 5, 6}, "image/webp", static_cast<std::int32_t>(w),
                                                         static_cast<std::int32_t>(h)};
    }
};

// A 2×1 24-bit BMP: one red and one blue pixel.
Bytes tiny_bmp() {
    Bytes b = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
               40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 8, 0, 0, 0,
               0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               0, 0, 255, 255, 0, 0, 0, 0};  // BGR red, BGR blue, row padding
    return b;
}

// Owns one worker and everything it talks to. The worker's callbacks capture this, so the fixture
// must stay in place and outlive any run it starts.
struct Worker {
    td_test::TempDir dir;
    std::shared_ptr<spool_manager::SpoolManager> spool = std::make_shared<spool_manager::SpoolManager>(dir.path(), 1 << 20);
    std::shared_ptr<representation_cache::RepresentationCache> cache =
        std::make_shared<representation_cache::RepresentationCache>(1000, 1 << 20);
    std::shared_ptr<td_infra_test::FakeRepresentations> rows = std::make_shared<td_infra_test::FakeRepresentations>();
    std::shared_ptr<td_infra_test::FakeBlobWriter> blobs = std::make_shared<td_infra_test::FakeBlobWriter>();
    std::shared_ptr<FakeThumbnails> thumbs = std::make_shared<FakeThumbnails>();
    std::shared_ptr<FakeGenerator> generator = std::make_shared<FakeGenerator>();
    std::shared_ptr<td_infra_test::RecordingClock> sleeps = std::make_shared<td_infra_test::RecordingClock>();
    // Atomic because the run loop test flips it from the test thread while the worker may be
    // reading it on the runtime.
    std::atomic<bool> unlocked{true};
    std::atomic<int> requeues{0};
    std::shared_ptr<td_core::SpaceSwitchPause> pause = std::make_shared<td_core::SpaceSwitchPause>();
    std::shared_ptr<background_blob_worker::BackgroundBlobWorker> worker;

    Worker() {
        // The manual clock is fixed at 77, which the image test later expects as the thumbnail's
        // creation time. The recording clock collects the delays the worker asks for between
        // attempts.
        background_blob_worker::BlobWorkerServices s{cache, spool, rows, blobs,
                                                     std::make_shared<Blake3ContentHasher>(), thumbs, generator,
                                                     std::make_shared<tdlib::async::ManualClock>(77), sleeps};
        s.session_ready = [this] { return unlocked.load(); };
        s.switch_pause = pause;
        // Only counts the calls. A test that wants the staged work processed again has to send the
        // id itself.
        s.requeue_staged = [this]() -> boost::asio::awaitable<void> {
            ++requeues;
            co_return;
        };
        // A one millisecond poll lets the worker notice an unlock quickly, which keeps the waiting
        // test short.
        worker = std::make_shared<background_blob_worker::BackgroundBlobWorker>(
            std::move(s), background_blob_worker::BlobWorkerConfig{.unlock_poll_interval = std::chrono::milliseconds(1)});
    }
    // Sets up a captured payload: a Staged row with its true size, a spool file and, by default,
    // cached bytes. Passing false for in_cache leaves the spool as the only source. It returns
    // void because ASSERT_TRUE needs that, so a failed write ends this helper but not the calling
    // test.
    void staged(const std::string& id, const Bytes& bytes, std::optional<std::string> mime, bool in_cache = true) {
        rows->add(id, Kind::Staged, static_cast<std::int64_t>(bytes.size()), std::move(mime));
        ASSERT_TRUE(spool->write_blocking(RepresentationId(id), bytes));
        if (in_cache) cache->put_now(RepresentationId(id), td_core::share_bytes(bytes));
    }
    // Blocks until the worker is done with the id, retries included. Success does not by itself
    // mean BlobReady: missing or truncated bytes also return success, so tests check the state as
    // well.
    std::expected<void, Error> process(const std::string& id) {
        return block(worker->process_with_retry(RepresentationId(id)));
    }
    PayloadState state(const std::string& id) { return rows->row(id)->payload_state(); }
};

TEST(BlobWorker, StoresOncePerContentAndDeletesTheSpoolFileAndTheCachedBytes) {
    Worker w;
    w.staged("text", Bytes(20000, 't'), "text/plain");
    // Same 20000 bytes as "text" but without a cache entry, so the worker has to take them from
    // the spool file.
    w.staged("raw", Bytes(20000, 't'), std::nullopt, /*in_cache=*/false);
    // Its only holder is the cache: once it is stored, nothing may keep it alive.
    const std::weak_ptr<const Bytes> cached = w.cache->get_now(RepresentationId("text"));
    // Shows that the weak pointer starts out live; otherwise the expired check after processing
    // would prove nothing.
    ASSERT_FALSE(cached.expired());
    ASSERT_TRUE(w.process("text"));
    EXPECT_FALSE(w.cache->get_now(RepresentationId("text")));
    EXPECT_TRUE(cached.expired()) << "plaintext kept in memory after BlobReady";
    EXPECT_EQ(w.cache->current_bytes(), 0u);
    ASSERT_TRUE(w.process("raw"));
    ASSERT_TRUE(w.state("text").is(Kind::BlobReady));
    ASSERT_TRUE(w.state("raw").is(Kind::BlobReady));
    // Identical content must lead both rows to one blob, so there is a single stored entry
    // although two payloads were processed.
    EXPECT_EQ(w.rows->row("text")->blob_id(), w.rows->row("raw")->blob_id());
    EXPECT_EQ(w.blobs->blobs.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(w.dir / "text"));
    EXPECT_FALSE(std::filesystem::exists(w.dir / "raw"));
    // Neither payload is declared as an image, so no thumbnail may be made.
    EXPECT_TRUE(w.thumbs->rows.empty());

    // Queued again: the claim finds it settled and nothing more happens.
    ASSERT_TRUE(w.process("text"));
    EXPECT_EQ(w.blobs->blobs.size(), 1u);
}

TEST(BlobWorker, ConvertsOtherImagesToPngAndThumbnailsFromTheDecodedPixels) {
    Worker w;
    w.staged("bmp", tiny_bmp(), "image/bmp");
    ASSERT_TRUE(w.process("bmp"));
    auto row = *w.rows->row("bmp");
    ASSERT_TRUE(row.payload_state().is(Kind::BlobReady));
    // The row's type must follow the conversion, or it would still say BMP for stored PNG bytes.
    EXPECT_EQ(row.mime_type(), "image/png");
    const auto& stored = w.blobs->blobs.begin()->second.second;
    ASSERT_EQ(tdlib::image::detect_format(stored), tdlib::image::Format::Png);
    auto decoded = tdlib::image::decode_rgba8(stored).value();
    EXPECT_EQ(decoded.width, 2u);
    // The first pixel must come out as opaque red in RGBA order. Blue here would mean the bitmap's
    // BGR order was carried over unchanged.
    EXPECT_EQ((std::vector<std::uint8_t>(decoded.pixels.begin(), decoded.pixels.begin() + 4)),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));
    // Converting to PNG already decoded the picture, so the thumbnail must come from those pixels
    // and not from a second decode through the bytes entry point.
    EXPECT_EQ(w.generator->calls, std::vector<std::string>{"rgba"});
    ASSERT_EQ(w.thumbs->rows.count("bmp"), 1u);
    const auto& t = w.thumbs->rows["bmp"];
    EXPECT_EQ(t.thumbnail_mime_type, "image/webp");
    // Width is that of the source picture, which the fake generator passes through.
    EXPECT_EQ(t.original_width, 2);
    // Matches the three bytes the fake generator returns.
    EXPECT_EQ(t.original_size_bytes, 3);
    EXPECT_EQ(t.created_at_ms, 77);

    // An existing thumbnail is left alone; PNG is stored unchanged; "Image/..." is no image.
    Worker v;
    // Encodes the pixels decoded above, which gives a valid PNG input without another fixture.
    auto png = tdlib::image::encode_png(decoded).value();
    v.staged("png", png, "image/png");
    // The seeded blob id "old" makes any replacement visible.
    v.thumbs->rows["png"] = td_core::clipboard::RepresentationThumbnail{RepresentationId("png"), td_core::BlobId("old")};
    v.staged("odd", tiny_bmp(), "Image/bmp");
    ASSERT_TRUE(v.process("png"));
    ASSERT_TRUE(v.process("odd"));
    EXPECT_EQ(v.thumbs->rows["png"].thumbnail_blob_id.str(), "old");
    EXPECT_EQ(v.thumbs->rows.count("odd"), 0u);
    // The image check is case-sensitive, so a decodable bitmap under this type keeps its type and
    // gets no thumbnail.
    EXPECT_EQ(v.rows->row("odd")->mime_type(), "Image/bmp");
    // One check for both payloads: the first already has a thumbnail and the second does not count
    // as an image.
    EXPECT_TRUE(v.generator->calls.empty());
}

TEST(BlobWorker, UndecodableImageIsStoredAsItIsWithoutThumbnail) {
    Worker w;
    // A hundred letters are not a valid GIF, so decoding fails even though the declared type is an
    // image.
    w.staged("gif", Bytes(100, 'g'), "image/gif");
    ASSERT_TRUE(w.process("gif"));
    EXPECT_TRUE(w.state("gif").is(Kind::BlobReady));
    EXPECT_EQ(w.rows->row("gif")->mime_type(), "image/gif");
    // The bytes must be stored untouched: a failed thumbnail may not cost the user the payload.
    EXPECT_EQ(w.blobs->blobs.begin()->second.second, Bytes(100, 'g'));
    // The generator was asked once through the bytes entry point and failed, and that did not
    // trigger another attempt.
    EXPECT_EQ(w.generator->calls, std::vector<std::string>{"bytes"});
    EXPECT_TRUE(w.thumbs->rows.empty());
}

TEST(BlobWorker, RetriesWithGrowingDelaysThenMarksFailed) {
    Worker w;
    w.staged("r", Bytes(10, 'x'), "text/plain");
    // With -1 the fake writer keeps failing on each attempt, while a positive number, as used
    // further down, is how many writes fail before one succeeds.
    w.blobs->failures_left = -1;
    auto r = w.process("r");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to write blob");
    using std::chrono::milliseconds;
    std::vector<long> ms;
    // Rounded to whole milliseconds so the delays compare as plain integers.
    for (auto d : w.sleeps->sleeps) ms.push_back(std::chrono::round<milliseconds>(d).count());
    // Five attempts leave four gaps, and the n-th wait is n times 250 ms. There is no wait after
    // the fifth failure, since the row is marked Failed at once.
    EXPECT_EQ(ms, (std::vector<long>{250, 500, 750, 1000}));
    auto state = w.state("r");
    ASSERT_TRUE(state.is(Kind::Failed));
    EXPECT_EQ(state.last_error(), "worker failed after 5 attempts: failed to write blob");
    // The error is readable both from the payload state and from the row, and the two must agree.
    EXPECT_EQ(w.rows->row("r")->last_error(), state.last_error());

    // A failure that clears before the last attempt ends in BlobReady.
    Worker v;
    v.staged("r", Bytes(10, 'x'), "text/plain");
    v.blobs->failures_left = 2;
    ASSERT_TRUE(v.process("r"));
    EXPECT_TRUE(v.state("r").is(Kind::BlobReady));
    // Two failed writes cost two waits, and the third attempt succeeds without a further one.
    EXPECT_EQ(v.sleeps->sleeps.size(), 2u);
}

// Too large for a blob file is final: no retry, no re-reading, the row Failed at once.
TEST(BlobWorker, PayloadTooLargeForTheStoreIsNotRetried) {
    namespace ebs = td_infra::security::encrypted_blob_store;
    // The expected texts are built from the error type itself, so the test follows its wording and
    // checks only how the worker wraps it.
    const std::string refused = ebs::BlobTooLarge{600}.to_string();
    const std::string oversized = ebs::BlobTooLarge{ebs::kMaxPlaintextSize + 1}.to_string();
    struct Case {
        const char* name;
        bool store_refuses;  // else the captured size is over the limit
        std::string last_error;
    };
    const Case cases[] = {
        {"store refuses", true, "worker failed after 1 attempts: " + refused},
        {"captured size over the limit", false, "worker failed after 1 attempts: " + oversized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        if (c.store_refuses) {
            w.staged("r", Bytes(600, 'x'), "text/plain");
            w.blobs->failures_left = -1;
            // The writer would go on failing this way, so an empty list of delays shows that the
            // worker stopped by choice after one attempt.
            w.blobs->failure = Error::from(ebs::BlobTooLarge{600});
        } else {
            // Neither cached nor spooled: reading it would end in a cache/spool miss instead.
            w.rows->add("r", Kind::Staged, static_cast<std::int64_t>(ebs::kMaxPlaintextSize + 1), "text/plain");
        }
        EXPECT_FALSE(w.process("r"));
        // No recorded delay means no retry took place, which fits the "1 attempts" in the expected
        // error.
        EXPECT_TRUE(w.sleeps->sleeps.empty());
        auto state = w.state("r");
        ASSERT_TRUE(state.is(Kind::Failed));
        EXPECT_EQ(state.last_error(), c.last_error);
        EXPECT_TRUE(w.blobs->blobs.empty());
    }
}

TEST(BlobWorker, MissingOrTruncatedBytesAreNotRetried) {
    Worker w;
    w.rows->add("gone", Kind::Staged, 10, "text/plain");
    // Bytes found in neither cache nor spool are not a worker failure: the call succeeds, the row
    // stays Staged and only its last error records the miss.
    ASSERT_TRUE(w.process("gone"));
    EXPECT_TRUE(w.state("gone").is(Kind::Staged));
    EXPECT_EQ(w.rows->row("gone")->last_error(), "cache/spool miss: bytes not available");
    EXPECT_TRUE(w.sleeps->sleeps.empty());

    // A spool file shorter than the captured payload is not stored as if it were whole.
    w.rows->add("cut", Kind::Staged, 1000, "text/plain");
    // The row says 1000 bytes but the spool file holds 600, and nothing is cached that could
    // supply the rest.
    ASSERT_TRUE(w.spool->write_blocking(RepresentationId("cut"), Bytes(600, 'c')));
    ASSERT_TRUE(w.process("cut"));
    // Unlike a plain miss this is final: the row becomes Lost, the partial spool file is removed
    // and no blob is written.
    EXPECT_TRUE(w.state("cut").is(Kind::Lost));
    EXPECT_EQ(w.rows->row("cut")->last_error(), "spool file truncated");
    EXPECT_FALSE(std::filesystem::exists(w.dir / "cut"));
    EXPECT_TRUE(w.blobs->blobs.empty());
}

TEST(BlobWorker, WaitsForTheUnlockOrTheEndOfASpaceSwitchThenTakesStagedWorkUpAgain) {
    // Both reasons for waiting must behave alike, so the same steps run once with a held space
    // switch and once with a locked session.
    for (const bool switching : {false, true}) {
        SCOPED_TRACE(switching ? "space switch" : "locked session");
        Worker w;
        // Optional so that the pause can be ended in the middle of the test by resetting it.
        std::optional<td_core::SpaceSwitchPause::Hold> hold;
        if (switching) {
            hold.emplace(w.pause);
        } else {
            w.unlocked = false;
        }
        w.staged("img", Bytes(10, 'i'), std::nullopt);
        auto [tx, rx] = tdlib::async::mpsc::channel<RepresentationId>(100);
        // Queued before the worker starts, so the id is already waiting when the run loop first
        // looks at the channel.
        ASSERT_TRUE(tx.try_send(RepresentationId("img")));
        auto task = td_infra_test::runtime().spawn(w.worker->run(std::move(rx)));
        // The row stays Staged with its spool file; nothing is attempted.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // After 50 ms with a 1 ms poll interval the worker has had many chances to act, so an
        // unchanged row means it is really holding back.
        EXPECT_TRUE(w.state("img").is(Kind::Staged));
        EXPECT_TRUE(std::filesystem::exists(w.dir / "img"));
        EXPECT_EQ(w.requeues, 0);
        if (switching) {
            hold.reset();
        } else {
            w.unlocked = true;
        }
        // Polls for at most about one second, 500 times 2 ms, so a worker that never resumes fails
        // the next check instead of hanging the test.
        for (int i = 0; i < 500 && w.requeues == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Exactly one call: resuming must hand staged work over once, not on each poll.
        EXPECT_EQ(w.requeues, 1);
        // What the re-queue hands over is then processed.
        ASSERT_TRUE(tx.try_send(RepresentationId("img")));
        { auto drop = std::move(tx); }
        // The scope above destroyed the only sender, which closes the channel. The run loop can
        // then finish the queued id and end; with a live sender this join could wait forever.
        ASSERT_TRUE(block(task.join()));
        EXPECT_TRUE(w.state("img").is(Kind::BlobReady));
    }
}

}  // namespace

}  // namespace clipboard_blob_worker_test

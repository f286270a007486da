/*
 * Runs the capture use case over fakes and compares what the ports received and in which order. A
 * snapshot is hashed and normalised; staged representations have their bytes put in the cache and
 * written to the spool, then the event is stored, a representation chosen, the entry saved and the
 * spool worker notified. FakeSpool shares the event and entry fakes of its Pipeline, so it can
 * note how many rows existed at a write or a notice. The last tests call the support, title and
 * spool pairing rules directly, without the pipeline.
 */
#include "td_application/clipboard_capture/usecase.hpp"

#include <gtest/gtest.h>

#include "td_test/log_capture.hpp"
#include "td_test/run.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"

namespace clipboard_capture_usecase_test {

namespace {

using namespace td_core::clipboard;
using td_application::clipboard_capture::CaptureClipboardUseCase;
using td_application::clipboard_capture::ClipboardCaptureFacade;
using td_application::clipboard_capture::entry_title;
using td_application::clipboard_capture::has_supported_representation;
using td_application::clipboard_capture::next_spool_request;
using td_application::clipboard_capture::SpoolRequestCursor;
using td_core::Bytes;
using td_core::EntryId;
using td_core::RepresentationId;
using tdlib::error::Error;
template <class T>
using Task = td_core::ports::Task<T>;

using td_test::run;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

ClipboardRepresentation rep(std::string id, std::string format, Bytes bytes, std::optional<std::string> mime) {
    return ClipboardRepresentation(RepresentationId(std::move(id)), std::move(format), std::move(bytes), std::move(mime));
}

struct FakeEvents final : td_core::ports::ClipboardEventWriterPort {
    // Holds copies of the event with its representation records, in order of insertion.
    // delete_event leaves it unchanged, so its size counts insertions.
    std::vector<std::pair<ClipboardEvent, std::vector<SnapshotRepresentation>>> stored;
    Task<void> insert_event(const ClipboardEvent& e, const std::vector<SnapshotRepresentation>& r) override {
        stored.emplace_back(e, r);
        co_return std::expected<void, Error>{};
    }
    Task<void> delete_event(const td_core::EventId&) override { co_return std::expected<void, Error>{}; }
};

struct FakeEntries final : td_core::ports::ClipboardEntryRepositoryPort {
    std::vector<std::pair<ClipboardEntry, ClipboardSelection>> stored;
    // Makes save_entry fail before it stores anything, which in a capture happens when the event
    // is already in.
    bool fail = false;
    Task<void> save_entry(const ClipboardEntry& e, const ClipboardSelection& s) override {
        if (fail) co_return std::unexpected(Error::msg("Database error: disk I/O error"));
        stored.emplace_back(e, s);
        co_return std::expected<void, Error>{};
    }
    Task<std::optional<ClipboardEntry>> get_entry(const EntryId&) override { co_return std::nullopt; }
    Task<std::vector<ClipboardEntry>> list_entries(std::uint64_t, std::uint64_t) override {
        co_return std::vector<ClipboardEntry>{};
    }
    Task<bool> touch_entry(const EntryId&, std::int64_t) override { co_return false; }
    Task<std::uint64_t> delete_entry(const EntryId&) override { co_return 0; }
    Task<std::optional<EntryId>> find_entry_by_snapshot_hash(const std::string&) override { co_return std::nullopt; }
};

// Picks the first non-empty representation, like the real policy does for single-kind snapshots.
struct FirstPolicy final : SelectRepresentationPolicyPort {
    // Skips empty representations: with "small" and "big" both filled, "small" becomes primary and
    // "big" secondary. A snapshot holding nothing but empty ones yields the error that ends the
    // capture after its event has been stored.
    std::expected<RepresentationSelection, SelectionPolicyError> select(const ClipboardSnapshot& s) const override {
        for (const auto& r : s.representations) {
            if (r.bytes().empty()) continue;
            RepresentationSelection sel{r.id(), {}, r.id(), r.id()};
            for (const auto& o : s.representations)
                if (!(o.id() == r.id()) && !o.bytes().empty()) sel.secondary_rep_ids.push_back(o.id());
            return sel;
        }
        return std::unexpected(SelectionPolicyError{});
    }
};

// Inline up to 16384 bytes, staged above (text keeps no preview here; the real rules are tested
// with the normaliser itself).
struct SizeNormalizer final : ClipboardNormalizerPort {
    boost::asio::awaitable<std::expected<SnapshotRepresentation, SnapshotRepresentationError>> normalize(
        const ClipboardRepresentation& r) override {
        const auto size = static_cast<std::int64_t>(r.bytes().size());
        // The limit itself is inline: 16384 bytes stay in the record, 16385 are staged. A staged
        // record is created without its bytes, so the cache and the spool are where they have to
        // go.
        if (size <= 16384)
            co_return SnapshotRepresentation::create(r.id(), r.format_id(), r.mime_type(), size, r.bytes(), std::nullopt,
                                                     PayloadState::Kind::Inline, std::nullopt);
        co_return SnapshotRepresentation::create(r.id(), r.format_id(), r.mime_type(), size, std::nullopt, std::nullopt,
                                                 PayloadState::Kind::Staged, std::nullopt);
    }
};

struct FakeDevice final : DeviceIdentityPort {
    td_core::DeviceId current_device_id() const override { return td_core::DeviceId("dev-1"); }
};

struct FakeCache final : RepresentationCachePort {
    // Keeps the shared bytes that were passed, so a test can compare them with the snapshot's and
    // see that no copy was made.
    std::vector<std::pair<RepresentationId, td_core::SharedBytes>> puts;
    boost::asio::awaitable<void> put(const RepresentationId& id, td_core::SharedBytes b) override {
        puts.emplace_back(id, std::move(b));
        co_return;
    }
    boost::asio::awaitable<td_core::SharedBytes> get(const RepresentationId&) override { co_return nullptr; }
    boost::asio::awaitable<void> mark_spooled(const RepresentationId&) override { co_return; }
    boost::asio::awaitable<void> mark_spooling(const RepresentationId&) override { co_return; }
    boost::asio::awaitable<void> remove(const RepresentationId&) override { co_return; }
};

struct FakeSpool final : SpoolQueuePort {
    // Filled before the failure check, so it lists writes that failed too; notified shows which
    // ones were passed on.
    std::vector<RepresentationId> attempted;
    std::vector<td_core::SharedBytes> attempted_bytes;
    std::vector<std::string> spans;  // the span each write ran in
    // The id whose write fails; unset, every write succeeds.
    std::optional<std::string> fail_id;
    // Rows already committed when each write began, and entries when each notice was given.
    std::shared_ptr<FakeEvents> events;
    std::shared_ptr<FakeEntries> entries;
    // A zero here means that the file came first: the number of events stored is taken when the
    // write begins, not when it ends.
    std::vector<std::size_t> events_at_write;
    std::vector<RepresentationId> notified;
    std::vector<std::size_t> entries_at_notify;
    boost::asio::awaitable<std::expected<void, Error>> write(SpoolRequest r) override {
        attempted.push_back(r.representation_id);
        attempted_bytes.push_back(r.bytes);
        spans.push_back(td_test::current_span_label());
        if (events) events_at_write.push_back(events->stored.size());
        if (fail_id && r.representation_id.str() == *fail_id) co_return std::unexpected(Error::msg("disk full"));
        co_return std::expected<void, Error>{};
    }
    void notify(const RepresentationId& id) override {
        notified.push_back(id);
        if (entries) entries_at_notify.push_back(entries->stored.size());
    }
};

struct Pipeline {
    std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
    std::shared_ptr<FakeEntries> entries = std::make_shared<FakeEntries>();
    std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
    // Runs during member initialisation and reads events and entries through this, so both must
    // stay declared above it. Sharing the pointers lets the spool see the same rows that the use
    // case writes.
    std::shared_ptr<FakeSpool> spool = [this] {
        auto f = std::make_shared<FakeSpool>();
        f->events = events;
        f->entries = entries;
        return f;
    }();
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>(1'700'000'000'123);
    std::shared_ptr<CaptureClipboardUseCase> usecase = std::make_shared<CaptureClipboardUseCase>(
        td_application::clipboard_capture::CaptureServices{entries, events, std::make_shared<FirstPolicy>(),
                                                           std::make_shared<SizeNormalizer>(),
                                                           std::make_shared<FakeDevice>(), cache, spool, clock});

    // The result has three outcomes: an error, success without an id when the snapshot is skipped,
    // and success with the id of the new entry.
    std::expected<std::optional<EntryId>, Error> capture(ClipboardSnapshot s,
                                                         ClipboardChangeOrigin o = ClipboardChangeOrigin::LocalCapture,
                                                         std::optional<EntryId> preset = std::nullopt) {
        return run(usecase->run(std::move(s), o, std::move(preset)));
    }
};

TEST(CaptureUseCase, StoresEventEntrySelectionAndHandsStagedBytesToTheSpool) {
    Pipeline p;
    ClipboardSnapshot snap{{rep("small", "text", text_bytes("hello"), "text/plain"),
                            rep("big", "html", Bytes(16385, 'h'), "text/html")},
                           1234};
    const td_core::SharedBytes big_bytes = snap.representations[1].shared_bytes();
    auto r = p.capture(snap);
    ASSERT_TRUE(r && *r);

    ASSERT_EQ(p.events->stored.size(), 1u);
    const auto& [event, records] = p.events->stored[0];
    // The event takes its time from the snapshot, 1234, while the entry's two times come from the
    // clock.
    EXPECT_EQ(event.captured_at_ms, 1234);
    EXPECT_EQ(event.source_device.str(), "dev-1");
    EXPECT_EQ(event.snapshot_hash, snap.snapshot_hash());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id().str(), "small");

    ASSERT_EQ(p.entries->stored.size(), 1u);
    const auto& [entry, selection] = p.entries->stored[0];
    EXPECT_EQ(entry.entry_id, **r);
    EXPECT_EQ(entry.event_id, event.event_id);
    EXPECT_EQ(entry.created_at_ms, 1'700'000'000'123);
    EXPECT_EQ(entry.active_time_ms, 1'700'000'000'123);
    // Counts inline and staged bytes alike, 16390 in all, though the staged part is in no record.
    EXPECT_EQ(entry.total_size, 5 + 16385);
    EXPECT_EQ(entry.title, "hello");
    EXPECT_EQ(selection.entry_id, entry.entry_id);
    EXPECT_EQ(selection.primary_rep_id.str(), "small");

    // The cache and the spool share the captured bytes: a large copy is held once, not three times.
    ASSERT_EQ(p.cache->puts.size(), 1u);
    EXPECT_EQ(p.cache->puts[0].first.str(), "big");
    EXPECT_EQ(p.cache->puts[0].second, big_bytes);
    EXPECT_EQ(p.spool->attempted, std::vector<RepresentationId>{RepresentationId("big")});
    EXPECT_EQ(p.spool->attempted_bytes, std::vector<td_core::SharedBytes>{big_bytes});
    // The spool file is written before any row names it; the worker hears of it once the entry is
    // stored.
    EXPECT_EQ(p.spool->events_at_write, std::vector<std::size_t>{0});
    EXPECT_EQ(p.spool->notified, std::vector<RepresentationId>{RepresentationId("big")});
    EXPECT_EQ(p.spool->entries_at_notify, std::vector<std::size_t>{1});
}

// Each step of a capture runs in its own info span under "clipboard.flow", the spool writes in
// theirs.
TEST(CaptureUseCase, RunsEachStepInItsSpanUnderTheFlow) {
    TD_LOG_CAPTURE_OR_SKIP(logs);
    constexpr const char* kTarget = "td_application::clipboard_capture::usecase";
    Pipeline p;
    (void)logs->take_spans();
    ClipboardSnapshot snap{{rep("small", "text", text_bytes("hello"), "text/plain"),
                            rep("big", "html", Bytes(16385, 'h'), "text/html")},
                           1234};
    // Inside a task of the runtime, whose children inherit its span; one thread, so the fakes
    // need no lock.
    tdlib::async::Runtime rt({.worker_threads = 1});
    auto captured = rt.block_on([](Pipeline& pl, ClipboardSnapshot s) -> boost::asio::awaitable<bool> {
        // The loop after this waits until a spool write has recorded its span, since the check at
        // the end needs one.
        auto r = co_await pl.usecase->run(std::move(s), ClipboardChangeOrigin::RemotePush, std::nullopt);
        while (pl.spool->spans.empty()) co_await tdlib::async::sleep(std::chrono::milliseconds(1));
        co_return r.has_value();
    }(p, snap));
    ASSERT_TRUE(captured);

    std::vector<td_test::CapturedSpan> spans;
    // Keeps the use case's own spans; others recorded in the same period would shift the indices
    // compared below.
    for (auto& s : logs->take_spans())
        if (s.target == kTarget) spans.push_back(std::move(s));
    // Pairs of span name and parent, in the order of the steps. The spool step stands before
    // persist_event, which agrees with the zero events that FakeSpool counts at a write in the
    // test above.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"clipboard.flow", ""},
        {"clipboard.snapshot_hash", "clipboard.flow"},
        {"clipboard.normalize", "clipboard.flow"},
        {"clipboard.cache_representations", "clipboard.flow"},
        {"clipboard.spool_blobs", "clipboard.flow"},
        {"clipboard.persist_event", "clipboard.flow"},
        {"clipboard.select_policy", "clipboard.flow"},
        {"clipboard.persist_entry", "clipboard.flow"},
    };
    ASSERT_EQ(spans.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(spans[i].name, expected[i].first);
        EXPECT_EQ(spans[i].parent, expected[i].second);
        EXPECT_EQ(spans[i].level, tdlib::log::Level::Info);
    }
    EXPECT_EQ(spans[0].field("origin"), "RemotePush");
    EXPECT_EQ(spans[1].field("representation_count"), "2");
    EXPECT_EQ(p.spool->spans, std::vector<std::string>{std::string("clipboard.spool_blobs (") + kTarget + ")"});
}

TEST(CaptureUseCase, SkipsRestoresAndUnsupportedSnapshotsWithoutWriting) {
    Pipeline p;
    // Plain text would be captured, so the origin alone causes the first skip.
    ClipboardSnapshot text{{rep("t", "text", text_bytes("x"), "text/plain")}, 1};
    auto r = p.capture(text, ClipboardChangeOrigin::LocalRestore);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    // Neither the MIME type nor the format is a supported one. The skip is a success with no id,
    // so callers can tell it from a failure.
    r = p.capture(ClipboardSnapshot{{rep("p", "application/pdf", text_bytes("%PDF"), "application/pdf")}, 1});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    r = p.capture(ClipboardSnapshot{});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(p.events->stored.empty());
    EXPECT_TRUE(p.entries->stored.empty());
}

TEST(CaptureUseCase, PresetIdIsKeptAndOtherwiseEachCaptureGetsItsOwn) {
    Pipeline p;
    ClipboardSnapshot s{{rep("t", "text", text_bytes("same"), "text/plain")}, 1};
    EXPECT_EQ(**p.capture(s, ClipboardChangeOrigin::RemotePush, EntryId("preset-1")), EntryId("preset-1"));
    auto a = **p.capture(s);
    auto b = **p.capture(s);
    EXPECT_NE(a, b);
    // One entry for the preset and two for the captures without one; equal content does not merge
    // them.
    EXPECT_EQ(p.entries->stored.size(), 3u);

    // The inbound port is the same pipeline with origin RemotePush.
    ClipboardCaptureFacade facade(p.usecase);
    td_core::clipboard::InboundCapturePort& inbound = facade;
    EXPECT_EQ(*run(inbound.capture(EntryId("in-1"), s)).value(), EntryId("in-1"));
    td_core::clipboard::ClipboardCapturePort& watcher = facade;
    // LocalRestore is passed on by the facade and skipped, which shows as a value without an id
    // rather than an error.
    EXPECT_EQ(run(watcher.capture(s, ClipboardChangeOrigin::LocalRestore, std::nullopt)).value(), std::nullopt);
}

TEST(CaptureUseCase, FailuresAfterTheEventLeaveItStoredAndTellTheWorkerNothing) {
    Pipeline p;
    p.entries->fail = true;
    // 20000 bytes exceed the inline limit, so there is a spool write whose notice can be withheld.
    ClipboardSnapshot big{{rep("b", "text", Bytes(20000, 'a'), "text/plain")}, 1};
    auto r = p.capture(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Database error: disk I/O error");
    EXPECT_EQ(p.events->stored.size(), 1u);
    // The spool file was written before the rows; with no entry the next start removes it.
    EXPECT_EQ(p.spool->attempted, std::vector<RepresentationId>{RepresentationId("b")});
    // Notices wait for the entry: telling the worker earlier would point it at a file whose entry
    // was not saved.
    EXPECT_TRUE(p.spool->notified.empty());

    Pipeline q;
    ClipboardCaptureFacade facade(q.usecase);
    // The text kind passes the support check, so the event is written; FirstPolicy then finds no
    // bytes to choose and returns the error whose text appears below.
    auto empty_text = run(facade.capture(ClipboardSnapshot{{rep("e", "text", {}, "text/plain")}, 1},
                                         ClipboardChangeOrigin::LocalCapture, std::nullopt));
    ASSERT_FALSE(empty_text);
    EXPECT_EQ(empty_text.error(), "no usable representations in snapshot");
    EXPECT_EQ(q.events->stored.size(), 1u);
}

TEST(CaptureUseCase, AFailedSpoolWriteDoesNotStopTheNextOneAndIsNotHandedToTheWorker) {
    Pipeline p;
    p.spool->fail_id = "s1";
    // Both exceed the inline limit and reach the spool in snapshot order, so the failing one comes
    // first and the second shows that the loop goes on. The capture itself still succeeds.
    ClipboardSnapshot s{{rep("s1", "image", Bytes(20000, 1), "image/png"), rep("s2", "image", Bytes(20001, 2), "image/bmp")},
                        1};
    ASSERT_TRUE(p.capture(s));
    EXPECT_EQ(p.spool->attempted, (std::vector<RepresentationId>{RepresentationId("s1"), RepresentationId("s2")}));
    EXPECT_EQ(p.spool->notified, std::vector<RepresentationId>{RepresentationId("s2")});
}

TEST(CaptureRules, SupportedKindsAndTitles) {
    struct Case {
        std::optional<std::string> mime;
        std::string format;
        bool supported;
    };
    // With no MIME type the format decides, whatever its case. Among MIME types, "TEXT/URI-LIST"
    // is accepted in capitals, while "Image/png" is not: the image type is compared with case. The
    // format "x" is unsupported by itself, so those rows test the MIME type alone.
    const Case cases[] = {
        {"application/pdf", "application/pdf", false}, {std::nullopt, "TEXT", true},
        {"image/png", "x", true},                     {"TEXT/URI-LIST", "x", true},
        {"Image/png", "x", false},                    {std::nullopt, "nsstringpboardtype", true},
    };
    for (const auto& c : cases) {
        ClipboardSnapshot s{{rep("r", c.format, text_bytes("x"), c.mime)}, 1};
        EXPECT_EQ(has_supported_representation(s), c.supported) << c.format;
    }

    auto title = [](Bytes bytes, std::optional<std::string> mime = "text/plain") {
        return entry_title(ClipboardSnapshot{{rep("r", "text", std::move(bytes), std::move(mime))}, 1});
    };
    // Trimming leaves nothing, and that gives no title instead of an empty one.
    EXPECT_EQ(title(Bytes(30, ' ')), std::nullopt);
    auto long_title = title(Bytes(250, 'a'));
    ASSERT_TRUE(long_title);
    // 250 characters are cut to 200, and the three dots make 203.
    EXPECT_EQ(long_title->size(), 203u);
    EXPECT_TRUE(long_title->ends_with("a..."));
    EXPECT_EQ(title(text_bytes("  one line \n")), "one line");
    // 0xff and 0xfe cannot occur in UTF-8, so these bytes have no title.
    EXPECT_EQ(title(Bytes{0xff, 0xfe}), std::nullopt);
    // The format "text" does not stand in for a missing MIME type here, unlike in the support
    // check.
    EXPECT_EQ(title(text_bytes("x"), std::nullopt), std::nullopt);
    EXPECT_EQ(title(text_bytes("<b>x</b>"), "text/html"), "<b>x</b>");
}

TEST(NextSpoolRequest, PairsStagedRecordsWithTheirCapturedBytes) {
    auto record = [](std::string id, PayloadState state, std::optional<Bytes> inline_data) {
        return SnapshotRepresentation::create(RepresentationId(std::move(id)), "text", "text/plain", 3, inline_data,
                                              std::nullopt, state, std::nullopt)
            .value();
    };
    ClipboardSnapshot snap{{rep("a", "text", text_bytes("aaa"), "text/plain"),
                            rep("b", "text", text_bytes("bbb"), "text/plain")},
                           1};
    // An inline record already has its bytes, so there is nothing to request.
    std::vector<SnapshotRepresentation> inline_only{record("a", PayloadState::Kind::Inline, text_bytes("aaa"))};
    SpoolRequestCursor none{inline_only};
    EXPECT_FALSE(next_spool_request(none, snap));

    // Three records cover the cases: "a" is passed over as inline, "missing" is staged but has no
    // representation in the snapshot and is skipped without an error, and "b" is matched by id,
    // not by position, to the snapshot's second representation.
    std::vector<SnapshotRepresentation> stored{record("a", PayloadState::Kind::Inline, text_bytes("aaa")),
                                               record("missing", PayloadState::Kind::Staged, std::nullopt),
                                               record("b", PayloadState::Kind::Staged, std::nullopt)};
    SpoolRequestCursor cursor{stored};
    auto first = next_spool_request(cursor, snap);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->representation_id.str(), "b");
    EXPECT_EQ(first->bytes, snap.representations[1].shared_bytes());
    // The cursor remembers how far it got: the second call goes on after "b" and finds the end.
    EXPECT_FALSE(next_spool_request(cursor, snap));
}

}  // namespace

}  // namespace clipboard_capture_usecase_test

// Applying an entry from a paired device: content already held made the newest, the incoming
// announcement, the blob step, storing under the chosen id and the clipboard write, and what each
// failure leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "td_application/usecases/clipboard_sync/apply_inbound/usecase.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace clipboard_sync_apply_inbound_test {

namespace {

namespace ai = td_application::usecases::clipboard_sync::apply_inbound;
namespace pc = td_application::usecases::clipboard_sync::payload_codec;
using boost::asio::awaitable;
using td_core::Bytes;
using td_core::EntryId;
using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::ClipboardSnapshot;
template <class T>
using Task = td_core::ports::Task<T>;

ClipboardRepresentation rep(std::string format, std::string_view data, std::optional<std::string> mime = std::nullopt) {
    return ClipboardRepresentation(td_core::RepresentationId(td_core::new_random_id()), std::move(format),
                                   Bytes(data.begin(), data.end()), std::move(mime));
}

std::string text_of(const ClipboardRepresentation& r) { return {r.bytes().begin(), r.bytes().end()}; }

struct Entries final : td_core::ports::ClipboardEntryRepositoryPort {
    std::optional<std::string> existing;
    bool fail = false;
    bool still_there = true;  // what a touch of the existing entry finds
    std::vector<std::string> asked;
    std::vector<std::pair<std::string, std::int64_t>> touched;
    Task<void> save_entry(const td_core::clipboard::ClipboardEntry&, const td_core::clipboard::ClipboardSelection&) override {
        co_return std::expected<void, tdlib::error::Error>{};
    }
    Task<std::optional<td_core::clipboard::ClipboardEntry>> get_entry(const EntryId&) override { co_return std::nullopt; }
    std::optional<std::string> newest;  // the newest entry a listing finds
    Task<std::vector<td_core::clipboard::ClipboardEntry>> list_entries(std::uint64_t, std::uint64_t) override {
        std::vector<td_core::clipboard::ClipboardEntry> out;
        if (newest) out.push_back(td_core::clipboard::ClipboardEntry{.entry_id = EntryId(*newest)});
        co_return out;
    }
    Task<bool> touch_entry(const EntryId& id, std::int64_t at_ms) override {
        touched.emplace_back(id.str(), at_ms);
        co_return still_there;
    }
    Task<std::uint64_t> delete_entry(const EntryId&) override { co_return 0; }
    Task<std::optional<EntryId>> find_entry_by_snapshot_hash(const std::string& hash) override {
        asked.push_back(hash);
        if (fail) co_return std::unexpected(tdlib::error::Error::msg("database is locked"));
        if (existing) co_return EntryId(*existing);
        co_return std::nullopt;
    }
};

struct Capture final : td_core::clipboard::InboundCapturePort {
    enum class Mode { Store, Skip, Fail } mode = Mode::Store;
    std::vector<std::pair<EntryId, ClipboardSnapshot>> calls;
    std::function<void(const EntryId&)> storing;  // what happens as the entry is stored, and elsewhere meanwhile
    awaitable<std::expected<std::optional<EntryId>, tdlib::error::Error>> capture(EntryId id, ClipboardSnapshot snapshot) override {
        calls.emplace_back(id, std::move(snapshot));
        if (storing && mode == Mode::Store) storing(id);
        if (mode == Mode::Fail) co_return std::unexpected(tdlib::error::Error::msg("disk full"));
        if (mode == Mode::Skip) co_return std::nullopt;
        co_return id;
    }
};

struct Clipboard final : td_core::clipboard::ClipboardWritePort {
    bool fail = false;
    bool replaced = false;  // by a copy made just after the write
    std::shared_ptr<const ClipboardSnapshot> replaced_content;  // what the first write read and replaced
    std::vector<ClipboardSnapshot> writes;
    std::function<void()> during;  // what happens elsewhere while the write waits for its change
    awaitable<std::expected<td_core::clipboard::ClipboardWriteDone, td_core::clipboard::SystemClipboardError>> write(
        ClipboardSnapshot snapshot) override {
        writes.push_back(std::move(snapshot));
        if (during) during();
        if (fail) co_return std::unexpected(td_core::clipboard::SystemClipboardError{"no display"});
        co_return td_core::clipboard::ClipboardWriteDone{.still_held = !replaced,
                                                         .replaced = writes.size() == 1 ? replaced_content : nullptr};
    }
};

struct Materializer final : ai::BlobMaterializerPort {
    bool fail = false;
    std::vector<std::string> entry_ids;
    awaitable<std::expected<ClipboardSnapshot, tdlib::error::Error>> materialize(std::string from, std::string entry_id,
                                                                                 ClipboardSnapshot snapshot,
                                                                                 std::vector<pc::BlobRef>) override {
        entry_ids.push_back(entry_id);
        if (fail) co_return std::unexpected(tdlib::error::Error::msg("blob unavailable"));
        snapshot.representations.push_back(rep("files", "file:///cache/a.txt\n", "text/uri-list"));
        (void)from;
        co_return snapshot;
    }
    std::vector<std::string> released;
    awaitable<void> release(std::string entry_id) override {
        released.push_back(std::move(entry_id));
        co_return;
    }
};

struct Emitter final : td_core::HostEventEmitterPort {
    bool fail = false;
    std::mutex mu;
    std::vector<td_core::HostEvent> events;
    std::expected<void, td_core::HostEventError> emit(const td_core::HostEvent& e) override {
        std::lock_guard lk(mu);
        events.push_back(e);
        if (fail) return std::unexpected(td_core::HostEventError{"emit failed: hub gone"});
        return {};
    }
};

ClipboardSnapshot plain_snapshot() {
    ClipboardSnapshot s;
    s.representations.push_back(rep("UTF8_STRING", "hello from B", "text/plain"));
    s.representations.push_back(rep("STRING", "hello from B"));
    s.ts_ms = 1'700'000'000'123;
    return s;
}

pc::BlobRef file_ref(std::optional<std::string> name, std::uint64_t size) {
    return pc::BlobRef{.ticket = {1, 2, 3}, .entry_id = EntryId("sender-entry"), .filename = std::move(name), .size_bytes = size};
}

td_core::ports::SharedBytes envelope(const ClipboardSnapshot& s, const std::vector<pc::BlobRef>& refs = {}) {
    auto bytes = pc::encode_v3_envelope(s).value().bytes;
    if (!refs.empty()) bytes = pc::append_blob_refs_extension(std::move(bytes), refs).value();
    return td_core::ports::share_bytes(std::move(bytes));
}

struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 1}};
    std::shared_ptr<Entries> entries = std::make_shared<Entries>();
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::shared_ptr<Clipboard> clipboard = std::make_shared<Clipboard>();
    std::shared_ptr<Materializer> materializer = std::make_shared<Materializer>();
    std::shared_ptr<Emitter> emitter = std::make_shared<Emitter>();
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>(1'800'000'000'000);

    std::shared_ptr<td_core::clipboard::LatestLocalCopy> local_copy;  // none: entries are not ordered against copies here
    ai::ApplyInboundUseCase usecase(bool with_materializer = true) {
        return ai::ApplyInboundUseCase({entries, capture, clipboard, with_materializer ? materializer : nullptr,
                                        std::make_shared<td_core::HostEventEmitterSlot>(emitter), clock, local_copy,
                                        "device-a"});
    }
    std::expected<ai::ApplyInboundOutcome, std::string> apply(td_core::ports::SharedBytes plaintext, bool with_materializer = true) {
        auto uc = usecase(with_materializer);
        return rt.block_on(uc.execute({"device-b", "blake3v1:" + std::string(64, 'a'), std::move(plaintext)}));
    }
};

bool is_v4(const std::string& id) { return id.size() == 36 && id[14] == '4' && id[8] == '-'; }

// Copy X, Y, X on the sender: the second X finds the entry X here. It becomes the newest and goes
// on the clipboard, announced like any entry from another device, and is not stored again.
TEST(ApplyInbound, ContentAlreadyHeldMakesItsEntryNewestAndIsWrittenNotStoredAgain) {
    Fixture f;
    f.entries->existing = "local-1";
    auto out = f.apply(envelope(plain_snapshot()));
    ASSERT_TRUE(out.has_value()) << out.error();
    const auto* applied = std::get_if<ai::Applied>(&*out);
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(applied->entry_id, "local-1");
    EXPECT_EQ(f.entries->asked, std::vector<std::string>{"blake3v1:" + std::string(64, 'a')});
    ASSERT_FALSE(f.entries->touched.empty());
    EXPECT_EQ(f.entries->touched.front(), (std::pair<std::string, std::int64_t>{"local-1", 1'800'000'000'000}));
    EXPECT_TRUE(f.capture->calls.empty());
    ASSERT_EQ(f.clipboard->writes.size(), 1u);
    EXPECT_EQ(text_of(f.clipboard->writes[0].representations.at(0)), "hello from B");
    ASSERT_EQ(f.emitter->events.size(), 1u);
    const auto* pending = std::get_if<td_core::ClipboardIncomingPending>(&f.emitter->events[0]);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->entry_id, "local-1");

    // Deleted between the look-up and the touch: stored anew under a new id.
    Fixture gone;
    gone.entries->existing = "local-1";
    gone.entries->still_there = false;
    out = gone.apply(envelope(plain_snapshot()));
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_TRUE(std::holds_alternative<ai::Applied>(*out));
    EXPECT_NE(std::get<ai::Applied>(*out).entry_id, "local-1");
    EXPECT_EQ(gone.capture->calls.size(), 1u);
    EXPECT_EQ(gone.clipboard->writes.size(), 1u);
}

// The write reads a copy the user has just made before it replaces it, and the watcher stores that
// copy while the write waits for its change: after the entry being applied. The clipboard ends
// with the applied content, so its entry is the newest once the write is done, whether it was
// stored now or held already; unless a copy made after the write replaced it, which stays newest.
TEST(ApplyInbound, TheNewestEntryIsWhatTheClipboardHoldsOnceTheWriteIsDone) {
    for (const bool held : {false, true}) {
        for (const bool replaced : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", held ? "content held already" : "stored now",
                                     replaced ? ", then a copy after the write" : ""));
            Fixture f;
            if (held) f.entries->existing = "local-1";
            f.clipboard->replaced = replaced;
            // Times entries were made newest at, stored copies included, in the order it happened.
            const std::string copy = replaced ? "the user's copy after" : "the user's copy before";
            f.clipboard->during = [&] {
                f.clock->advance_ms(5);
                f.entries->touched.emplace_back(copy, f.clock->now_ms());
            };
            auto out = f.apply(envelope(plain_snapshot()));
            ASSERT_TRUE(out.has_value()) << out.error();
            const auto& applied = std::get<ai::Applied>(*out);
            const auto& order = f.entries->touched;
            // The newest: the latest time, and of equal times the one made newest last.
            const auto newest = std::max_element(order.rbegin(), order.rend(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            ASSERT_NE(newest, order.rend());
            EXPECT_EQ(newest->first, replaced ? copy : applied.entry_id);
        }
    }
}

// A large copy goes out after a small one made just after it, and arrives after it: the device's
// last copy stays on the clipboard and the newest entry; the earlier one is kept below it. Copies
// are ordered by the clock of the device that made them, never across devices.
TEST(ApplyInbound, AnEntryCopiedBeforeTheLatestFromItsDeviceIsKeptButReplacesNothing) {
    Fixture f;
    auto uc = f.usecase();
    const auto copied_at = [&](std::string text, std::int64_t at_ms, std::string device = "device-b") {
        ClipboardSnapshot s;
        s.representations.push_back(rep("text", text, "text/plain"));
        s.ts_ms = at_ms;
        auto out = f.rt.block_on(uc.execute({std::move(device), "blake3v1:" + text, envelope(s)}));
        EXPECT_TRUE(out.has_value()) << out.error();
        return out ? std::get<ai::Applied>(*out).entry_id : std::string();
    };
    const auto written = [&] {
        std::vector<std::string> out;
        for (const auto& w : f.clipboard->writes) out.push_back(text_of(w.representations.at(0)));
        return out;
    };
    const std::string later = copied_at("later", 2000);
    f.entries->newest = later;
    f.entries->touched.clear();
    const std::string earlier = copied_at("earlier", 1000);
    EXPECT_EQ(f.capture->calls.size(), 2u);  // kept in the history
    EXPECT_EQ(written(), (std::vector<std::string>{"later"}));
    ASSERT_EQ(f.entries->touched.size(), 1u);
    EXPECT_EQ(f.entries->touched[0].first, later);  // above the earlier copy again
    EXPECT_NE(earlier, later);

    // A copy made here since the later one is the newest: left so.
    f.entries->newest = "local-copy";
    copied_at("earlier still", 1500);
    EXPECT_EQ(f.entries->touched.size(), 1u);
    EXPECT_EQ(written(), (std::vector<std::string>{"later"}));
    // Content held already and copied before the latest: neither made newest nor written.
    f.entries->existing = "held";
    copied_at("held before", 1800);
    EXPECT_EQ(f.entries->touched.size(), 1u);
    EXPECT_EQ(written(), (std::vector<std::string>{"later"}));
    f.entries->existing.reset();

    // A later copy of the device, and another device's copy whatever its clock says, are written.
    copied_at("latest", 3000);
    copied_at("from c", 10, "device-c");
    EXPECT_EQ(written(), (std::vector<std::string>{"later", "latest", "from c"}));
}

// A copy made here and one made on another device at about the same time, each device receiving
// the other's: both keep the same one on top, the later by the two copy times (the devices' ids
// breaking a tie), whatever their clocks say. The one below is still stored. The window is a
// second, or the entry's time in flight up to a minute; past it the entry that arrives is the later copy.
TEST(ApplyInbound, AnEntryCopiedAtAboutTheTimeOfACopyHereIsOrderedByTheCopyTimes) {
    struct Case {
        const char* name;
        std::int64_t copied_at_ms;  // on the sending device, by its clock, after ours (negative: before)
        std::string from;
        std::int64_t arrives_after_ms;  // the copy here
        bool second_of_its_device = false;  // another entry of that device, copied before ours too, came first
        bool held_already = false;
        bool on_top = false;  // written and newest
    };
    const std::vector<Case> cases = {
        {"copied before ours", -10, "device-b", 5},
        {"copied after ours", 10, "device-b", 5, false, false, true},
        {"the same millisecond, the larger id", 0, "device-b", 5, false, false, true},
        {"the same millisecond, the smaller id", 0, "device-0", 5},
        {"copied before ours, 14 s in flight", -300, "device-b", 14'000},
        {"copied before ours, a minute in flight", -10'000, "device-b", 60'000},
        {"copied before ours, past a minute", -10'000, "device-b", 60'001, false, false, true},
        {"copied before ours, held already", -10, "device-b", 5, false, true},
        {"copied before ours, after another entry of its device", -10, "device-b", 5, true},
        {"another device's copy, before ours", -4990, "device-c", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.local_copy = std::make_shared<td_core::clipboard::LatestLocalCopy>();
        auto uc = f.usecase();
        const auto apply = [&](std::string text, std::int64_t at_ms) {
            ClipboardSnapshot s;
            s.representations.push_back(rep("text", text, "text/plain"));
            s.ts_ms = at_ms;
            auto out = f.rt.block_on(uc.execute({c.from, "blake3v1:" + text, envelope(s)}));
            EXPECT_TRUE(out.has_value()) << out.error();
            return out ? std::get<ai::Applied>(*out).entry_id : std::string();
        };
        const std::int64_t ours_taken_at = f.clock->now_ms();  // copied then too
        f.local_copy->record({"ours", ours_taken_at, ours_taken_at});
        f.entries->newest = "ours";
        if (c.second_of_its_device) {
            f.clock->advance_ms(1);
            apply("an earlier one of its device", ours_taken_at - 20);
        }
        f.clipboard->writes.clear();
        f.entries->touched.clear();
        f.capture->calls.clear();
        if (c.held_already) f.entries->existing = "held";
        f.clock->advance_ms(c.arrives_after_ms - (c.second_of_its_device ? 1 : 0));
        const std::string theirs = apply("theirs", ours_taken_at + c.copied_at_ms);

        EXPECT_EQ(f.clipboard->writes.size(), c.on_top ? 1u : 0u);
        EXPECT_EQ(f.capture->calls.size(), c.held_already ? 0u : 1u);  // stored, on top or not
        if (c.on_top) {
            EXPECT_EQ(std::ranges::count_if(f.entries->touched, [](const auto& t) { return t.first == "ours"; }), 0);
        } else if (c.held_already) {
            EXPECT_TRUE(f.entries->touched.empty());
        } else {
            // Ours stays the newest, stored yet or not: the entry goes just below the time it was taken.
            EXPECT_EQ(f.entries->touched, (std::vector<std::pair<std::string, std::int64_t>>{{theirs, ours_taken_at - 1}}));
        }
    }

    // The copy here made just after the entry came, and read before the entry's write replaced it
    // (the write reads it first, the watcher stores it while the write waits; or the watcher
    // stored it while the entry was being stored, before it): the later of the two ends on the
    // clipboard, and the newest entry is the one the clipboard holds.
    // A copy too large to be kept with its record (an image) is put back as the write read it, not
    // when the write replaced other content: content is compared kind by kind, and the same text
    // beside an image is other content.
    enum class Kept { WithItsRecord, AsTheWriteReadIt, NotAtAll, OtherBesideItsText };
    for (const bool ours_later : {true, false}) {
        for (const bool ours_stored_first : {false, true}) {
            for (const Kept kept : {Kept::WithItsRecord, Kept::AsTheWriteReadIt, Kept::NotAtAll, Kept::OtherBesideItsText}) {
                SCOPED_TRACE(fmt::format("replaced, {} the later, {}, kept {}", ours_later ? "ours" : "theirs",
                                         ours_stored_first ? "ours stored first" : "ours stored during the write",
                                         static_cast<int>(kept)));
                Fixture f;
                f.local_copy = std::make_shared<td_core::clipboard::LatestLocalCopy>();
                auto uc = f.usecase();
                ClipboardSnapshot ours;
                ours.representations.push_back(rep("text", "ours", "text/plain"));
                ours.ts_ms = 5000;
                ClipboardSnapshot other;
                other.representations.push_back(rep("text", "held before ours", "text/plain"));
                ClipboardSnapshot with_image = ours;
                with_image.representations.push_back(rep("image", "P", "image/png"));
                if (kept != Kept::WithItsRecord) {
                    f.clipboard->replaced_content = std::make_shared<const ClipboardSnapshot>(
                        kept == Kept::NotAtAll ? other : kept == Kept::OtherBesideItsText ? with_image : ours);
                }
                // When each entry was stored or made newest, in the order it happened.
                auto& order = f.entries->touched;
                const auto copy_here = [&] {
                    f.clock->advance_ms(2);
                    f.local_copy->record({"ours", 5000, f.clock->now_ms(), ours.content(),
                                          kept == Kept::WithItsRecord ? std::optional<ClipboardSnapshot>(ours) : std::nullopt});
                    order.emplace_back("ours", f.clock->now_ms());
                };
                f.capture->storing = [&](const EntryId& id) {
                    if (ours_stored_first) copy_here();
                    f.clock->advance_ms(1);
                    order.emplace_back(id.str(), f.clock->now_ms());
                };
                f.clipboard->during = [&] {
                    if (!ours_stored_first && f.clipboard->writes.size() == 1) copy_here();
                };
                ClipboardSnapshot theirs;
                theirs.representations.push_back(rep("text", "theirs", "text/plain"));
                theirs.ts_ms = ours_later ? 4990 : 5010;
                auto out = f.rt.block_on(uc.execute({"device-b", "blake3v1:theirs", envelope(theirs)}));
                ASSERT_TRUE(out.has_value()) << out.error();
                const std::string stored = std::get<ai::Applied>(*out).entry_id;
                std::vector<std::string> written;
                for (const auto& w : f.clipboard->writes) written.push_back(text_of(w.representations.at(0)));
                const bool put_back = ours_later && (kept == Kept::WithItsRecord || kept == Kept::AsTheWriteReadIt);
                EXPECT_EQ(written, put_back ? (std::vector<std::string>{"theirs", "ours"}) : (std::vector<std::string>{"theirs"}));
                // Each entry at the time it was last given; of equal times, the one given last is the newest.
                std::map<std::string, std::pair<std::int64_t, std::size_t>> at;
                for (std::size_t i = 0; i < order.size(); ++i) at[order[i].first] = {order[i].second, i};
                const auto newest = std::ranges::max_element(at, {}, [](const auto& e) { return e.second; });
                ASSERT_NE(newest, at.end());
                EXPECT_EQ(newest->first, put_back ? std::string("ours") : stored);
            }
        }
    }
}

TEST(ApplyInbound, AnUndecodableEnvelopeIsDroppedWithTheDecodersTextAndNothingElse) {
    Fixture f;
    auto out = f.apply(td_core::ports::share_bytes({0x03, 0x00}));
    ASSERT_TRUE(out.has_value()) << out.error();
    const auto* dropped = std::get_if<ai::Dropped>(&*out);
    ASSERT_NE(dropped, nullptr);
    auto bytes = Bytes{0x03, 0x00};
    EXPECT_EQ(dropped->reason, pc::decode_v3_envelope(bytes).error().to_string());
    EXPECT_TRUE(f.emitter->events.empty());
    EXPECT_TRUE(f.capture->calls.empty());
}

TEST(ApplyInbound, AnEntryWithoutBlobsIsAnnouncedStoredUnderANewIdAndWritten) {
    Fixture f;
    auto& logs = td_test::log_capture();
    logs.take();
    logs.take_spans();
    const auto sent = plain_snapshot();
    auto out = f.apply(envelope(sent));
    ASSERT_TRUE(out.has_value()) << out.error();
    const auto* applied = std::get_if<ai::Applied>(&*out);
    ASSERT_NE(applied, nullptr);
    EXPECT_TRUE(is_v4(applied->entry_id)) << applied->entry_id;

    ASSERT_EQ(f.emitter->events.size(), 1u);
    const auto& pending = std::get<td_core::ClipboardIncomingPending>(f.emitter->events[0]);
    EXPECT_EQ(pending.entry_id, applied->entry_id);
    EXPECT_EQ(pending.from_device, "device-b");
    EXPECT_TRUE(pending.filenames.empty());
    EXPECT_FALSE(pending.total_bytes.has_value());

    ASSERT_EQ(f.capture->calls.size(), 1u);
    EXPECT_EQ(f.capture->calls[0].first.str(), applied->entry_id);
    const auto& stored = f.capture->calls[0].second;
    EXPECT_EQ(stored.snapshot_hash(), sent.snapshot_hash());
    EXPECT_EQ(stored.ts_ms, sent.ts_ms);
    // Ids are never taken from the wire.
    EXPECT_NE(stored.representations[0].id(), sent.representations[0].id());
    ASSERT_EQ(f.clipboard->writes.size(), 1u);
    EXPECT_EQ(f.clipboard->writes[0].snapshot_hash(), sent.snapshot_hash());
    EXPECT_EQ(applied->snapshot.snapshot_hash(), sent.snapshot_hash());

    auto decoded = logs.find("inbound: decoded V3 envelope");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->field("rep_formats"), "UTF8_STRING@text/plain:12, STRING:12");
    auto spans = logs.take_spans();
    auto span = std::find_if(spans.begin(), spans.end(), [](const auto& s) { return s.name == "apply_inbound.execute"; });
    ASSERT_NE(span, spans.end());
    EXPECT_EQ(span->field("from_device"), "device-b");
    EXPECT_EQ(span->field("plaintext_len"), std::to_string(envelope(sent)->size()));
    // The content hash only as a keyed tag.
    EXPECT_EQ(span->field("content_hash").find(std::string(16, 'a')), std::string::npos);
}

TEST(ApplyInbound, BlobReferencesAreAnnouncedThenMaterializedOrRefused) {
    struct Case {
        std::string name;
        std::vector<pc::BlobRef> refs;
        bool materializer;
        bool materializer_fails;
        std::vector<std::string> filenames;
        std::optional<std::uint64_t> total;
        std::string result;  // "applied", a dropped reason, or an error text
    };
    const std::vector<Case> cases = {
        {"materialized", {file_ref("a.txt", 10), file_ref(std::nullopt, 5), file_ref("b.png", 0)}, true, false,
         {"a.txt", "b.png"}, 15, "applied"},
        {"sizes summing to zero", {file_ref("a.txt", 0)}, true, false, {"a.txt"}, std::nullopt, "applied"},
        {"no materializer", {file_ref("a.txt", 7)}, false, false, {"a.txt"}, 7, std::string(ai::kNoMaterializerReason)},
        {"materializer fails", {file_ref("a.txt", 7)}, true, true, {"a.txt"}, 7, "internal: blob materialize: blob unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.materializer->fail = c.materializer_fails;
        auto out = f.apply(envelope(plain_snapshot(), c.refs), c.materializer);
        ASSERT_FALSE(f.emitter->events.empty());
        const auto& pending = std::get<td_core::ClipboardIncomingPending>(f.emitter->events[0]);
        EXPECT_EQ(pending.filenames, c.filenames);
        EXPECT_EQ(pending.total_bytes, c.total);
        if (c.result == "applied") {
            ASSERT_TRUE(out.has_value()) << out.error();
            const auto& applied = std::get<ai::Applied>(*out);
            EXPECT_EQ(f.materializer->entry_ids, std::vector<std::string>{pending.entry_id});
            EXPECT_TRUE(f.materializer->released.empty());
            EXPECT_EQ(applied.entry_id, pending.entry_id);
            // The materialized snapshot is what is stored and written.
            EXPECT_EQ(text_of(f.capture->calls.at(0).second.representations.back()), "file:///cache/a.txt\n");
            EXPECT_EQ(text_of(f.clipboard->writes.at(0).representations.back()), "file:///cache/a.txt\n");
            EXPECT_EQ(f.emitter->events.size(), 1u);
            continue;
        }
        if (out) {
            EXPECT_EQ(std::get<ai::Dropped>(*out).reason, c.result);
        } else {
            EXPECT_EQ(out.error(), c.result);
        }
        ASSERT_EQ(f.emitter->events.size(), 2u);
        const auto& status = std::get<td_core::TransferStatusChanged>(f.emitter->events[1]);
        EXPECT_EQ(status.transfer_id, pending.entry_id);
        EXPECT_EQ(status.entry_id, pending.entry_id);
        EXPECT_EQ(status.status, "failed");
        EXPECT_EQ(status.reason, c.materializer ? "blob unavailable" : std::string(ai::kNoMaterializerReason));
        EXPECT_TRUE(f.capture->calls.empty());
        EXPECT_TRUE(f.clipboard->writes.empty());
        // What a failed materialisation fetched is let go.
        EXPECT_EQ(f.materializer->released, c.materializer ? std::vector<std::string>{pending.entry_id} : std::vector<std::string>{});
    }
}

TEST(ApplyInbound, FailuresOfTheLaterStepsAndWhatTheyLeave) {
    struct Case {
        std::string name;
        bool dedup_fails;
        Capture::Mode capture;
        bool write_fails;
        std::string error;
        std::size_t captures, writes;
        bool blobs_released;  // an entry not stored lets its fetched blobs go
    };
    const std::vector<Case> cases = {
        {"dedup query", true, Capture::Mode::Store, false, "dedup query failed: database is locked", 0, 0, false},
        // A failed store is tried three times before the entry is given up.
        {"capture error", false, Capture::Mode::Fail, false, "capture pipeline failed: disk full", 3, 0, true},
        {"capture skipped", false, Capture::Mode::Skip, false, "internal: capture returned None for RemotePush origin (unexpected)", 1, 0, true},
        // The stored entry stays although the clipboard could not take it.
        {"clipboard write", false, Capture::Mode::Store, true, "clipboard write failed: no display", 1, 1, false},
    };
    for (const auto& c : cases) {
        for (const bool with_blob : {false, true}) {
            SCOPED_TRACE(c.name + (with_blob ? " with a blob" : ""));
            Fixture f;
            f.entries->fail = c.dedup_fails;
            f.capture->mode = c.capture;
            f.clipboard->fail = c.write_fails;
            const std::vector<pc::BlobRef> refs = with_blob ? std::vector{file_ref("a.txt", 7)} : std::vector<pc::BlobRef>{};
            auto out = f.apply(envelope(plain_snapshot(), refs));
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error(), c.error);
            EXPECT_EQ(f.capture->calls.size(), c.captures);
            EXPECT_EQ(f.clipboard->writes.size(), c.writes);
            const auto released = with_blob && c.blobs_released ? f.materializer->entry_ids : std::vector<std::string>{};
            EXPECT_EQ(f.materializer->released, released);
        }
    }
}

TEST(ApplyInbound, AFailingEmitterIsLoggedAndChangesNothing) {
    Fixture f;
    f.emitter->fail = true;
    auto& logs = td_test::log_capture();
    logs.take();
    auto out = f.apply(envelope(plain_snapshot()));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(std::holds_alternative<ai::Applied>(*out));
    auto line = logs.find("apply_inbound: failed to emit host event");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->field("error"), "emit failed: hub gone");
}

}  // namespace

}  // namespace clipboard_sync_apply_inbound_test

// The inbound sync worker over the real ingest loop and sync facade: what each apply outcome
// produces (event, live index, log line), that it keeps the subscription that lets the device
// accept entries, and that a cancellation waits for the entry in hand.
#include "td_desktop/daemon/workers/inbound_clipboard_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/notify.hpp"
#include "tdlib/async/runtime.hpp"

namespace workers_inbound_clipboard_sync_test {

namespace {

namespace ai = td_application::usecases::clipboard_sync::apply_inbound;
namespace ii = td_application::usecases::clipboard_sync::ingest_inbound;
using namespace td_desktop::daemon::workers::inbound_clipboard_sync;
using boost::asio::awaitable;
using td_core::clipboard::ClipboardSnapshot;
using td_core::clipboard::LiveIndexOutcome;
using Bytes = std::vector<std::uint8_t>;

struct Frames final : td_core::ports::ClipboardInboundSubscriptionPort {
    // Both halves of the channel are kept, so the receiver in ch.second lives as long as this
    // struct. The pair is declared ahead of tx, which binds to its first half.
    std::pair<tdlib::async::broadcast::Sender<td_core::ports::InboundClipboardFrame>, td_core::ports::InboundFrameReceiver> ch =
        tdlib::async::broadcast::channel<td_core::ports::InboundClipboardFrame>(64);
    tdlib::async::broadcast::Sender<td_core::ports::InboundClipboardFrame>& tx = ch.first;
    td_core::ports::InboundFrameReceiver subscribe() override { return tx.subscribe(); }
};

// Frames arrive already in the clear.
struct PlainCipher final : td_core::TransferCipherPort {
    // Both directions copy the span into a Bytes of their own, so a result does not depend on the
    // caller's buffer, and the text a test pushes reaches the apply port unchanged.
    awaitable<std::expected<Bytes, td_core::TransferCipherError>> encrypt(std::span<const std::uint8_t> p) override {
        co_return Bytes(p.begin(), p.end());
    }
    awaitable<std::expected<Bytes, td_core::TransferCipherError>> decrypt(std::span<const std::uint8_t> p) override {
        co_return Bytes(p.begin(), p.end());
    }
};

// Answers by the plaintext's text: "applied:<id>", "dropped:<reason>",
// "error:<text>"; "hold" first waits until the test opens the gate.
struct ScriptedApply final : ai::ApplyInboundPort {
    std::mutex mu;
    std::condition_variable cv;
    // Starts open, so "hold" passes straight through unless a test sets this to false before
    // pushing the frame.
    bool open = true;
    // Set when a "hold" entry reaches the gate and not cleared afterwards, so it marks the first
    // such entry only.
    bool holding = false;
    std::vector<std::string> seen;
    awaitable<std::expected<ai::ApplyInboundOutcome, std::string>> execute(ai::ApplyInboundRequest r) override {
        std::string text(r.plaintext->begin(), r.plaintext->end());
        {
            std::unique_lock lk(mu);
            // Recorded before the wait and with the "hold:" prefix still on, so count() already
            // includes an entry that is stuck at the gate.
            seen.push_back(r.from_device + " " + text);
            if (text.starts_with("hold")) {
                holding = true;
                // This blocks the thread running the coroutine instead of suspending it. The
                // fixture's runtime has two worker threads, which leaves one to run a space switch
                // meanwhile.
                cv.wait(lk, [this] { return open; });
                // Drops the five characters of "hold:", so "hold:applied:e1" goes on as
                // "applied:e1". A bare "hold" has only four and would make substr throw.
                text = text.substr(5);
            }
        }
        // Splits at the first colon only: "error:capture pipeline failed: disk full" gives kind
        // "error" and arg "capture pipeline failed: disk full". With no colon, npos + 1 wraps to
        // 0, so kind and arg are both the whole text and it ends as an error.
        const auto colon = text.find(':');
        const std::string kind = text.substr(0, colon), arg = text.substr(colon + 1);
        if (kind == "applied") {
            ClipboardSnapshot s;
            // The bytes "hi" are what RecordingIndex later writes behind the entry id, as in "e1
            // hi".
            s.representations.emplace_back(td_core::RepresentationId("r1"), "text", Bytes{'h', 'i'}, "text/plain");
            co_return ai::Applied{arg, s};
        }
        if (kind == "dropped") co_return ai::Dropped{arg};
        co_return std::unexpected(arg);
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return seen.size();
    }
    // The flag changes under the mutex, so a waiter cannot miss it between testing the predicate
    // and going to sleep. The gate then stays open, which makes a second call from the fixture's
    // destructor harmless.
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

struct RecordingIndex final : td_core::clipboard::LiveIndexPort {
    std::mutex mu;
    std::vector<std::string> indexed;
    bool fail_next = false;
    awaitable<std::expected<LiveIndexOutcome, tdlib::error::Error>> index_entry(std::string id, ClipboardSnapshot s) override {
        std::lock_guard lk(mu);
        indexed.push_back(id + " " + std::string(s.representations.at(0).bytes().begin(), s.representations.at(0).bytes().end()));
        // The entry is recorded before this check, so count() counts attempts, failed ones
        // included. The exchange clears the flag, so one setting fails exactly one call.
        if (std::exchange(fail_next, false)) co_return std::unexpected(tdlib::error::Error::msg("index locked"));
        co_return LiveIndexOutcome{};
    }
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(indexed, {});
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return indexed.size();
    }
};

struct Fixture {
    // Declared first, so it exists when the facade asks for its executor and is destroyed after
    // the other members.
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<Frames> frames = std::make_shared<Frames>();
    std::shared_ptr<ii::IngestInboundUseCase> ingest = ii::IngestInboundUseCase::create(frames, std::make_shared<PlainCipher>());
    std::shared_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> sync =
        std::make_shared<td_application::facade::clipboard_sync::ClipboardSyncFacade>(nullptr, ingest, rt.executor());
    std::shared_ptr<ScriptedApply> apply = std::make_shared<ScriptedApply>();
    std::shared_ptr<RecordingIndex> index = std::make_shared<RecordingIndex>();
    std::shared_ptr<td_core::SpaceSwitchPause> pause = std::make_shared<td_core::SpaceSwitchPause>();
    // Guards events and subscribed, which the events callback uses on a runtime thread while the
    // test uses them on its own.
    std::mutex mu;
    std::vector<std::string> events;
    bool subscribed = true;
    std::shared_ptr<InboundClipboardSyncWorker> worker;
    tdlib::async::CancellationToken cancel;
    // Empty until start() fills it. A test that joins the worker itself must reset it, or the
    // destructor would join again.
    std::optional<tdlib::async::JoinHandle<std::expected<void, td_desktop::daemon::WorkerError>>> running;

    Fixture() {
        (void)ii::IngestInboundUseCase::start(ingest, rt.executor());
        auto ports = std::make_shared<InboundClipboardSyncPorts>();
        ports->sync = sync;
        ports->apply = apply;
        // Captures this, so the worker must have ended before the fixture goes; the destructor's
        // join sees to that. Each event is flattened to one string of topic, type, timestamp and
        // payload for easy comparison.
        ports->events = [this](td_webserver::api::DaemonWsEvent e) -> std::expected<void, std::string> {
            std::lock_guard lk(mu);
            if (!subscribed) return std::unexpected(std::string("channel closed"));
            events.push_back(e.topic + " " + e.type + " " + std::to_string(e.ts) + " " + e.payload.dump());
            return {};
        };
        ports->live_index = index;
        // The manual clock stands at 77, which is the timestamp in the expected event strings.
        ports->clock = std::make_shared<tdlib::async::ManualClock>(77);
        ports->switch_pause = pause;
        worker = std::make_shared<InboundClipboardSyncWorker>(ports);
    }
    ~Fixture() {
        // The gate opens before the join because the worker finishes the entry in hand before it
        // heeds a cancellation. With the gate still closed, a test that failed early would hang
        // here.
        apply->release();
        cancel.cancel();
        if (running) (void)rt.block_on(running->join());
    }
    void start() {
        running.emplace(tdlib::async::spawn(rt.executor(), worker->start(cancel)));
        // Waits for the worker's subscription, so that frames are pushed only once someone is
        // listening. A failed ASSERT leaves just this helper, not the calling test.
        ASSERT_TRUE(td_test::eventually([&] { return sync->has_inbound_subscriber(); }));
    }
    void push(std::string_view text) {
        td_core::ports::InboundClipboardFrame f{td_core::DeviceId("device-a"), {}, td_core::ports::share_bytes(Bytes(text.begin(), text.end()))};
        // Every frame carries the same hash, whatever its text; the tests still expect each one to
        // be applied separately.
        f.header.content_hash = "blake3v1:" + std::string(64, 'c');
        ASSERT_TRUE(frames->tx.send(std::move(f)).has_value());
    }
    std::vector<std::string> take_events() {
        std::lock_guard lk(mu);
        return std::exchange(events, {});
    }
};

TEST(InboundClipboardSync, EachOutcomeIsLoggedOnlyAppliedEntriesAreAnnouncedAndIndexed) {
    Fixture f;
    auto& logs = td_test::log_capture();
    EXPECT_FALSE(f.sync->has_inbound_subscriber());
    f.start();
    // Drained after start(), so that lines and spans from startup or an earlier test do not count
    // towards the checks below.
    logs.take();
    logs.take_spans();

    f.push("applied:e1");
    f.push("dropped:bad magic");
    f.push("error:capture pipeline failed: disk full");
    f.push("applied:e2");
    ASSERT_TRUE(td_test::eventually([&] { return f.index->count() == 2 && f.apply->count() == 4; }))
        << f.apply->count() << " applied, " << f.index->count() << " indexed, subscribed " << f.sync->has_inbound_subscriber();
    // The index count rises inside index_entry, before its caller has the result, so the log line
    // needs a wait of its own.
    ASSERT_TRUE(td_test::eventually([&] { return logs.find("search: indexed captured entry").has_value(); }));

    EXPECT_EQ(f.apply->seen.front(), "device-a applied:e1");  // no apply is running any more
    EXPECT_EQ(f.take_events(),
              (std::vector<std::string>{
                  R"(clipboard clipboard.new_content 77 {"entryId":"e1","origin":"remote","preview":"Remote clipboard content"})",
                  R"(clipboard clipboard.new_content 77 {"entryId":"e2","origin":"remote","preview":"Remote clipboard content"})"}));
    EXPECT_EQ(f.index->take(), (std::vector<std::string>{"e1 hi", "e2 hi"}));

    auto dropped = logs.find("inbound dropped: V3 envelope decode failed");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->field("reason"), "bad magic");
    auto failed = logs.find("inbound apply failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("error"), "inbound clipboard apply failed: capture pipeline failed: disk full");
    const auto spans = logs.take_spans();
    EXPECT_EQ(std::count_if(spans.begin(), spans.end(), [](const auto& s) { return s.name == "search.live_index"; }), 2);
}

TEST(InboundClipboardSync, NeitherMissingClientsNorAFailingIndexStopTheNextEntry) {
    Fixture f;
    auto& logs = td_test::log_capture();
    f.start();
    logs.take();
    {
        // The worker is already running, and its events callback reads this flag under the same
        // lock.
        std::lock_guard lk(f.mu);
        f.subscribed = false;
    }
    f.index->fail_next = true;
    f.push("applied:e1");
    f.push("applied:e2");
    ASSERT_TRUE(td_test::eventually([&] { return f.index->count() == 2; }));
    // Indexing e1 fails, so this line can only come from e2. Entries are handled in order, so what
    // e1 logged is there by then and the lookups below need no wait.
    ASSERT_TRUE(td_test::eventually([&] { return logs.find("search: indexed captured entry").has_value(); }));
    auto no_clients = logs.find("No WS subscribers for clipboard.new_content");
    ASSERT_TRUE(no_clients);
    EXPECT_EQ(no_clients->field("error"), "channel closed");
    auto index_failed = logs.find("search: live index failed");
    ASSERT_TRUE(index_failed);
    EXPECT_EQ(index_failed->field("error"), "clipboard live index failed: index locked");
    EXPECT_EQ(index_failed->field("entry_id"), "e1");
}

// A switch holding the pause until `done`; `closed` once the entries in hand are stored.
struct SpaceSwitch {
    std::shared_ptr<td_core::SpaceSwitchPause> pause;
    // Atomic because run() sets it on a runtime thread while the test polls it.
    std::atomic<bool> closed{false};
    tdlib::async::Notify done;
    // The coroutine works on this object's members, so a test must join it before the object goes
    // out of scope. The pause is held by the local hold and ends when run() returns.
    awaitable<void> run() {
        auto closing = td_core::SpaceSwitchPause::close(pause);
        const auto hold = co_await std::move(closing);
        closed = true;
        co_await done.notified();
    }
};

TEST(InboundClipboardSync, ASpaceSwitchWaitsForTheEntryInHandAndKeepsThoseArrivingDuringItUntilItEnds) {
    Fixture f;
    auto& logs = td_test::log_capture();
    f.start();
    logs.take();
    f.apply->open = false;
    f.push("hold:applied:e1");
    // The switch must not begin until the entry is at the gate, or there would be no entry in hand
    // for it to wait for.
    ASSERT_TRUE(td_test::eventually([&] {
        std::lock_guard lk(f.apply->mu);
        return f.apply->holding;
    }));
    SpaceSwitch s{f.pause};
    auto switching = f.rt.spawn(s.run());
    ASSERT_TRUE(td_test::eventually([&] { return f.pause->paused(); }));
    // The pause already shows as set, yet closing it has not completed, because e1 is still being
    // applied.
    EXPECT_FALSE(s.closed);
    f.apply->release();
    ASSERT_TRUE(td_test::eventually([&] { return s.closed.load(); }));
    ASSERT_TRUE(td_test::eventually([&] { return f.index->count() == 1; }));

    // Kept, not applied, while the switch runs; applied in their order once it has ended, with
    // nothing else arriving to wake the worker.
    f.push("applied:e2");
    f.push("applied:e3");
    ASSERT_TRUE(td_test::eventually([&] { return logs.find("inbound kept: this device is switching spaces; applied once the switch ends").has_value(); }));
    // Polling cannot show that something does not happen, so the test gives the worker time to
    // apply e2 or e3 wrongly; the count must stay at the one held entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.apply->count(), 1u);
    s.done.notify_one();
    ASSERT_TRUE(f.rt.block_on(switching.join()).has_value());
    ASSERT_TRUE(td_test::eventually([&] { return f.index->count() == 3; }));
    f.push("applied:e4");
    ASSERT_TRUE(td_test::eventually([&] { return f.index->count() == 4; }));
    EXPECT_EQ(f.apply->seen, (std::vector<std::string>{"device-a hold:applied:e1", "device-a applied:e2", "device-a applied:e3",
                                                       "device-a applied:e4"}));

    // Kept within a bound: past it the oldest go.
    SpaceSwitch again{f.pause};
    auto switching_again = f.rt.spawn(again.run());
    ASSERT_TRUE(td_test::eventually([&] { return again.closed.load(); }));
    // Two more than the bound, so k0 and k1 are the ones to go and k2 is the oldest kept.
    const std::size_t pushed = InboundClipboardSyncWorker::kKeptEntries + 2;
    for (std::size_t i = 0; i < pushed; ++i) f.push("applied:k" + std::to_string(i));
    ASSERT_TRUE(td_test::eventually([&] { return logs.find("inbound dropped: too many entries arrived during a space switch").has_value(); }));
    again.done.notify_one();
    ASSERT_TRUE(f.rt.block_on(switching_again.join()).has_value());
    ASSERT_TRUE(td_test::eventually([&] { return f.apply->count() == 4 + InboundClipboardSyncWorker::kKeptEntries; }));
    // Leaves time for a surplus apply to show up before the exact size is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lk(f.apply->mu);
    ASSERT_EQ(f.apply->seen.size(), 4 + InboundClipboardSyncWorker::kKeptEntries);
    // Indexes 0 to 3 hold e1 to e4 from the first part, so index 4 is the first entry kept during
    // this second switch.
    EXPECT_EQ(f.apply->seen[4], "device-a applied:k2");
    EXPECT_EQ(f.apply->seen.back(), "device-a applied:k" + std::to_string(pushed - 1));
}

TEST(InboundClipboardSync, CancellationTakesEffectAfterTheEntryInHand) {
    Fixture f;
    auto& logs = td_test::log_capture();
    f.start();
    logs.take();
    f.apply->open = false;
    f.push("hold:applied:e9");
    ASSERT_TRUE(td_test::eventually([&] {
        std::lock_guard lk(f.apply->mu);
        return f.apply->holding;
    }));
    // Cancelled while e9 is still at the gate; releasing first could let the entry finish before
    // the cancellation arrived.
    f.cancel.cancel();
    f.apply->release();
    auto ended = f.rt.block_on(f.running->join());
    f.running.reset();
    // The outer result is that of the join, the inner one the worker's own: a cancelled worker
    // ends without an error.
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
    // The event for e9 is still sent, although the cancellation came before its apply had
    // finished.
    EXPECT_EQ(f.take_events().size(), 1u);
    EXPECT_TRUE(logs.find("inbound clipboard sync cancelled").has_value());
}

}  // namespace

}  // namespace workers_inbound_clipboard_sync_test

#include "td_desktop/daemon/workers/clipboard_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "td_application/clipboard_write/coordinator.hpp"
#include "td_infra/clipboard/change_origin.hpp"
#include "td_test/eventually.hpp"
#include "tdlib/async/notify.hpp"
#include "tdlib/async/runtime.hpp"

namespace workers_clipboard_watcher_test {

namespace {

using namespace td_core::clipboard;
using namespace td_desktop::daemon::workers::clipboard_watcher;
using tdlib::error::Error;

ClipboardSnapshot text(std::string_view s) {
    return ClipboardSnapshot{{ClipboardRepresentation(td_core::RepresentationId(td_core::new_random_id()), "text",
                                                      td_core::Bytes(s.begin(), s.end()), "text/plain")},
                             1};
}

struct Recorder {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string s) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(calls, {});
    }
};

struct FakeCapture final : ClipboardCapturePort {
    std::shared_ptr<Recorder> rec;
    int next = 0;
    std::atomic<bool> fail{false};  // every capture fails, as one while the session is locked
    // Set: the capture stores only once notified.
    std::shared_ptr<tdlib::async::Notify> hold;
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> capture(
        ClipboardSnapshot, ClipboardChangeOrigin origin, std::optional<std::string>) override {
        rec->add("capture " + std::string(to_string(origin)));
        if (hold) co_await hold->notified();
        if (fail) co_return std::unexpected(std::string("encryption session not unlocked"));
        // The pipeline stores nothing for restores.
        if (origin == ClipboardChangeOrigin::LocalRestore) co_return std::optional<std::string>{};
        co_return std::optional<std::string>("entry-" + std::to_string(++next));
    }
};
struct FakeIndex final : LiveIndexPort {
    std::shared_ptr<Recorder> rec;
    // Set: each entry waits in its indexing until released.
    std::shared_ptr<tdlib::async::Notify> hold;
    std::atomic<bool> released{false};
    std::vector<bool> with_bytes;  // whether each entry came with its captured bytes
    void release() {
        released = true;
        if (hold) hold->notify_one();
    }
    boost::asio::awaitable<std::expected<LiveIndexOutcome, Error>> index_entry(std::string id, ClipboardSnapshot s) override {
        rec->add("index " + id);
        {
            std::lock_guard lk(rec->mu);
            with_bytes.push_back(!s.representations.empty());
        }
        while (hold && !released) co_await hold->notified();
        co_return LiveIndexOutcome{};
    }
};
struct FakeOutbound final : OutboundDispatchPort {
    std::shared_ptr<Recorder> rec;
    // Set: every dispatch fails, as one that cannot seal the envelope without the session's key.
    std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> fail{false};  // every dispatch fails for another reason
    boost::asio::awaitable<std::expected<OutboundDispatchOutcome, Error>> dispatch_capture(
        std::string id, ClipboardSnapshot, ClipboardChangeOrigin) override {
        if (*locked || fail) {
            rec->add("unsent " + id);
            co_return std::unexpected(Error::msg("encryption session not unlocked"));
        }
        rec->add("outbound " + id);
        co_return OutboundDispatchOutcome{};
    }
};
// Records which entries are made the newest.
struct FakeEntries final : td_core::ports::ClipboardEntryRepositoryPort {
    std::shared_ptr<Recorder> rec;
    template <class T>
    using Task = td_core::ports::Task<T>;
    Task<void> save_entry(const ClipboardEntry&, const ClipboardSelection&) override {
        co_return std::expected<void, Error>{};
    }
    Task<std::optional<ClipboardEntry>> get_entry(const td_core::EntryId&) override { co_return std::nullopt; }
    Task<std::vector<ClipboardEntry>> list_entries(std::uint64_t, std::uint64_t) override {
        co_return std::vector<ClipboardEntry>{};
    }
    Task<bool> touch_entry(const td_core::EntryId& id, std::int64_t) override {
        rec->add("newest " + id.str());
        co_return true;
    }
    Task<std::uint64_t> delete_entry(const td_core::EntryId&) override { co_return std::uint64_t{0}; }
    Task<std::optional<td_core::EntryId>> find_entry_by_snapshot_hash(const std::string&) override {
        co_return std::optional<td_core::EntryId>{};
    }
};
// A space switch: closes the pause (`closed` once the captures in hand are stored) and holds it
// until `done`.
boost::asio::awaitable<void> hold_switch(std::shared_ptr<td_core::SpaceSwitchPause> p, std::atomic<bool>& closed,
                                         tdlib::async::Notify& done) {
    auto closing = td_core::SpaceSwitchPause::close(std::move(p));
    const auto hold = co_await std::move(closing);
    closed = true;
    co_await done.notified();
}

constexpr std::uint32_t kDaemonWindow = 5;
constexpr std::uint32_t kOtherClient = 9;

// A system clipboard that only records writes; what the watcher sees is fed by the test. It keeps
// the server's clock: every change, its own or another client's, takes the clipboard later.
struct FakeClipboard final : SystemClipboardPort {
    std::function<void()> on_write;  // runs inside the write, as a change seen before it returns
    std::uint32_t server_time = 1000;
    std::uint32_t last_write = 0;
    std::expected<ClipboardSnapshot, SystemClipboardError> read_snapshot() override { return ClipboardSnapshot{}; }
    std::expected<ClipboardOwner, SystemClipboardError> write_snapshot(const ClipboardSnapshot&) override {
        last_write = ++server_time;
        if (on_write) on_write();
        return ClipboardOwner{kDaemonWindow, last_write, true};
    }
};

struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<td_infra::clipboard::change_origin::ChangeOriginTracker> tracker =
        std::make_shared<td_infra::clipboard::change_origin::ChangeOriginTracker>();
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> subscribed{true};
    std::shared_ptr<ClipboardWatcherPorts> ports = std::make_shared<ClipboardWatcherPorts>();
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeOutbound> outbound = std::make_shared<FakeOutbound>();
    td_application::clipboard_write::ClipboardWriteCoordinator coordinator{clipboard, tracker};

    // Set by the platform watcher factory.
    std::optional<tdlib::async::mpsc::Sender<ClipboardSnapshot>> feed;
    std::atomic<bool> has_feed{false};  // `feed` is set, as seen from the test's thread
    std::atomic<bool> stopped{false};
    std::atomic<bool> running{false};  // the platform loop runs: the worker has taken what it needs of it
    std::shared_ptr<ClipboardWatcherWorker> worker;
    tdlib::async::CancellationToken token;

    Fixture() {
        ports->events = [this](DaemonWsEvent e) -> std::expected<void, std::string> {
            if (!subscribed) return std::unexpected(std::string("channel closed"));
            rec->add("event " + e.topic + " " + e.type + " " + e.payload.dump());
            return {};
        };
        ports->change_origin = tracker;
        ports->capture_gate = [g = gate] { return g->load(); };
        capture->rec = rec;
        ports->capture = capture;
        index->rec = rec;
        ports->live_index = index;
        outbound->rec = rec;
        ports->outbound = outbound;
        ports->clock = std::make_shared<tdlib::async::ManualClock>(5);
        worker = std::make_shared<ClipboardWatcherWorker>(
            clipboard, ports, [this](auto, tdlib::async::mpsc::Sender<ClipboardSnapshot> tx) {
                feed.emplace(std::move(tx));
                has_feed = true;
                return PlatformWatcher{[this] { running = true; }, [this] { stopped = true; },
                                       [r = rec](const ClipboardSnapshot& s) {
                                           const auto& b = s.representations.front().bytes();
                                           r->add("not taken " + std::string(b.begin(), b.end()));
                                       },
                                       [r = rec] { r->add("read again"); }};
            });
    }
    // Starts the worker as the daemon does, and waits until its platform side runs.
    tdlib::async::JoinHandle<std::expected<void, td_desktop::daemon::WorkerError>> start() {
        auto run = rt.spawn(worker->start(token));
        EXPECT_TRUE(td_test::eventually([&] { return running.load(); }));
        return run;
    }
    // The user's latest copy is noted, and the entries made the newest are recorded.
    void note_copies() {
        auto entries = std::make_shared<FakeEntries>();
        entries->rec = rec;
        ports->entries = entries;
        ports->local_copy = std::make_shared<LatestLocalCopy>();
    }
    // One change handled; what it leads to after the handler returns is left to the caller.
    void hand(ClipboardSnapshot s, ClipboardOwner owner) {
        s.owner = owner;
        rt.block_on(worker->on_clipboard_changed(std::move(s)));
    }
    std::size_t count(std::string_view call) {
        std::lock_guard lk(rec->mu);
        return static_cast<std::size_t>(std::ranges::count(rec->calls, call));
    }
    // The owner of a copy the user makes in another program, and of the daemon's last write.
    ClipboardOwner user() { return ClipboardOwner{kOtherClient, ++clipboard->server_time, false}; }
    ClipboardOwner own() { return ClipboardOwner{kDaemonWindow, clipboard->last_write, true}; }
    // True once every entry stored so far has been indexed and sent: both go on after the
    // handler has returned.
    bool settled() {
        std::lock_guard lk(rec->mu);
        const auto count = [&](std::string_view prefix) {
            return std::ranges::count_if(rec->calls, [&](const auto& c) { return c.starts_with(prefix); });
        };
        const auto stored = count("capture LocalCapture");
        return count("index ") == stored && count("outbound ") == stored;
    }
    // One change as the watcher would deliver it, handled to completion: the handler returns
    // once a stored entry is announced, and its indexing and outbound task, started then, are
    // waited for (and listed in that order: they run side by side).
    std::vector<std::string> change(ClipboardSnapshot s, std::optional<ClipboardOwner> owner = std::nullopt) {
        s.owner = owner ? *owner : user();
        rt.block_on(worker->on_clipboard_changed(s));
        (void)td_test::eventually([&] { return settled(); });
        auto calls = rec->take();
        std::ranges::stable_partition(calls, [](const auto& c) { return !c.starts_with("outbound "); });
        return calls;
    }
};

TEST(ClipboardWatcher, CapturesAnnouncesIndexesAndSendsAUserCopy) {
    Fixture f;
    EXPECT_EQ(f.change(text("hello")),
              (std::vector<std::string>{"capture LocalCapture",
                                        R"(event clipboard clipboard.new_content {"entryId":"entry-1","origin":"local","preview":"New clipboard content"})",
                                        "index entry-1", "outbound entry-1"}));
    f.subscribed = false;  // no local client: still indexed and sent
    EXPECT_EQ(f.change(text("again")),
              (std::vector<std::string>{"capture LocalCapture", "index entry-2", "outbound entry-2"}));
}

// A copy is stored, announced and sent without waiting for the indexing of the copies before it,
// however long that takes (a list of fifty thousand files, a link list of one long line); entries
// are indexed one at a time in the order they were stored, and only the first few waiting keep
// their captured bytes, the others are read from storage.
TEST(ClipboardWatcher, ACopyDoesNotWaitForTheIndexingOfTheOnesBefore) {
    Fixture f;
    f.index->hold = std::make_shared<tdlib::async::Notify>();
    std::atomic<bool> handled{false};
    auto copies = f.rt.spawn([](Fixture& f, std::atomic<bool>& handled) -> boost::asio::awaitable<void> {
        for (int i = 1; i <= 12; ++i) {
            auto s = text("copy " + std::to_string(i));
            s.owner = f.user();
            co_await f.worker->on_clipboard_changed(std::move(s));
        }
        handled = true;
    }(f, handled));
    const bool all_handled = td_test::eventually([&] { return handled.load(); }, std::chrono::seconds(10));
    const auto while_held = f.rec->take();
    f.index->release();
    ASSERT_TRUE(f.rt.block_on(copies.join()).has_value());
    ASSERT_TRUE(all_handled) << "a copy waited for the indexing of the one before";
    ASSERT_TRUE(td_test::eventually([&] {
        std::lock_guard lk(f.rec->mu);
        return f.rec->calls.size() == 11;
    }));
    EXPECT_EQ(std::ranges::count_if(while_held, [](const auto& c) { return c == "capture LocalCapture"; }), 12);
    EXPECT_EQ(std::ranges::count_if(while_held, [](const auto& c) { return c.starts_with("outbound "); }), 12);
    // The first is held in its indexing; the others wait for it, and follow in order.
    EXPECT_EQ(std::ranges::count(while_held, std::string("index entry-1")), 1);
    EXPECT_EQ(std::ranges::count_if(while_held, [](const auto& c) { return c.starts_with("index "); }), 1);
    std::vector<std::string> indexed;
    for (int i = 2; i <= 12; ++i) indexed.push_back("index entry-" + std::to_string(i));
    EXPECT_EQ(f.rec->take(), indexed);
    std::lock_guard lk(f.rec->mu);
    ASSERT_EQ(f.index->with_bytes.size(), 12u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(f.index->with_bytes[i]) << "entry-" << i + 1;
    for (std::size_t i = 9; i < 12; ++i) EXPECT_FALSE(f.index->with_bytes[i]) << "entry-" << i + 1;
}

TEST(ClipboardWatcher, ClosedGateSkipsWithoutClaimingAWrite) {
    Fixture f;
    auto s = text("pushed");
    ASSERT_TRUE(f.rt.block_on(f.coordinator.write(s, ClipboardWriteIntent::RemotePush)));
    *f.gate = false;
    EXPECT_TRUE(f.change(s, f.own()).empty());
    EXPECT_EQ(f.tracker->own_write_count(), 1u);
    *f.gate = true;
    EXPECT_TRUE(f.change(s, f.own()).empty());  // still the write's own change: an echo, skipped
    EXPECT_EQ(f.tracker->own_write_count(), 0u);
}

TEST(ClipboardWatcher, ASpaceSwitchWaitsForTheCaptureInHandAndChangesDuringItAreSkipped) {
    Fixture f;
    auto pause = std::make_shared<td_core::SpaceSwitchPause>();
    f.ports->switch_pause = pause;
    f.capture->hold = std::make_shared<tdlib::async::Notify>();
    auto in_hand = f.rt.spawn(f.worker->on_clipboard_changed(text("in hand")));
    ASSERT_TRUE(td_test::eventually([&] {
        std::lock_guard lk(f.rec->mu);
        return !f.rec->calls.empty();
    }));

    std::atomic<bool> closed{false};
    tdlib::async::Notify done;
    auto switching = f.rt.spawn(hold_switch(pause, closed, done));
    ASSERT_TRUE(td_test::eventually([&] { return pause->paused(); }));
    EXPECT_FALSE(closed);
    f.capture->hold->notify_one();
    ASSERT_TRUE(td_test::eventually([&] { return closed.load(); }));
    ASSERT_TRUE(f.rt.block_on(in_hand.join()).has_value());
    f.capture->hold.reset();
    ASSERT_TRUE(td_test::eventually([&] { return f.settled(); }));
    EXPECT_EQ(f.rec->take().front(), "capture LocalCapture");

    EXPECT_TRUE(f.change(text("during the switch")).empty());
    done.notify_one();
    ASSERT_TRUE(f.rt.block_on(switching.join()).has_value());
    EXPECT_EQ(f.change(text("after it")).front(), "capture LocalCapture");
}

// A change the worker could not take is told back to the watcher: its content was never kept, so
// the clipboard holding it again is a copy. A write of the daemon's own holds content of the
// history, whatever became of its change. Changes held back by a space switch are read again once,
// when it ends: what the clipboard holds then is taken as a copy made at that moment.
TEST(ClipboardWatcher, AChangeNotTakenIsToldBackAndASwitchsEndReadsTheClipboardAgain) {
    Fixture f;
    auto run = f.start();
    struct Row {
        const char* name;
        bool gate;
        bool capture_fails;
        bool daemon;
        bool told;
    } rows[] = {
        {"stored", true, false, false, false},
        {"gate closed", false, false, false, true},
        {"capture failed", true, true, false, true},
        {"own write, gate closed", false, false, true, false},
    };
    for (const auto& row : rows) {
        *f.gate = row.gate;
        f.capture->fail = row.capture_fails;
        auto s = text(row.name);
        if (row.daemon) ASSERT_TRUE(f.rt.block_on(f.coordinator.write(s, ClipboardWriteIntent::RemotePush)));
        f.hand(s, row.daemon ? f.own() : f.user());
        EXPECT_EQ(f.count(std::string("not taken ") + row.name), row.told ? 1u : 0u) << row.name;
    }
    *f.gate = true;
    f.capture->fail = false;

    auto pause = std::make_shared<td_core::SpaceSwitchPause>();
    f.ports->switch_pause = pause;
    std::atomic<bool> closed{false};
    tdlib::async::Notify done;
    auto switching = f.rt.spawn(hold_switch(pause, closed, done));
    ASSERT_TRUE(td_test::eventually([&] { return closed.load(); }));
    f.hand(text("one"), f.user());
    f.hand(text("two"), f.user());
    EXPECT_EQ(f.count("not taken one") + f.count("not taken two"), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(f.count("read again"), 0u) << "read while the switch still holds captures";
    done.notify_one();
    ASSERT_TRUE(f.rt.block_on(switching.join()).has_value());
    EXPECT_TRUE(td_test::eventually([&] { return f.count("read again") > 0; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(f.count("read again"), 1u) << "one read for every change held back";

    f.token.cancel();
    ASSERT_TRUE(f.rt.block_on(run.join()).has_value());
}

// A copy stored while the session is locked (a large one waits in the spool) cannot be sealed for
// the paired devices: it is sent once the session is unlocked, and only once. Sending that failed
// for any other reason is not tried again, and a few such copies at most wait.
TEST(ClipboardWatcher, ACopyStoredWhileLockedIsSentOnceAfterTheUnlock) {
    Fixture f;
    auto run = f.start();
    auto locked = f.outbound->locked;
    f.ports->session_ready = [locked] { return !locked->load(); };
    const auto wait_settled = [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); };

    *locked = true;
    f.hand(text("while locked"), f.user());
    ASSERT_TRUE(td_test::eventually([&] { return f.count("unsent entry-1") == 1; }, std::chrono::seconds(5)));
    wait_settled();
    EXPECT_EQ(f.count("outbound entry-1"), 0u);
    *locked = false;
    EXPECT_TRUE(td_test::eventually([&] { return f.count("outbound entry-1") == 1; }, std::chrono::seconds(5)));
    wait_settled();
    EXPECT_EQ(f.count("outbound entry-1"), 1u);
    EXPECT_EQ(f.count("unsent entry-1"), 1u);

    f.outbound->fail = true;
    f.hand(text("fails unlocked"), f.user());
    ASSERT_TRUE(td_test::eventually([&] { return f.count("unsent entry-2") == 1; }, std::chrono::seconds(5)));
    f.outbound->fail = false;
    wait_settled();
    EXPECT_EQ(f.count("outbound entry-2"), 0u);

    *locked = true;
    const int copies = static_cast<int>(kUnsentEntries) + 1;
    for (int i = 0; i < copies; ++i) f.hand(text("locked " + std::to_string(i)), f.user());
    const auto sent = [&] {
        std::lock_guard lk(f.rec->mu);
        return std::ranges::count_if(f.rec->calls, [](const auto& c) { return c.starts_with("outbound entry-") && c != "outbound entry-1"; });
    };
    ASSERT_TRUE(td_test::eventually([&] { return f.count("unsent entry-" + std::to_string(2 + copies)) == 1; }, std::chrono::seconds(5)));
    *locked = false;
    EXPECT_TRUE(td_test::eventually([&] { return sent() == static_cast<long>(kUnsentEntries); }, std::chrono::seconds(5)));
    wait_settled();
    EXPECT_EQ(sent(), static_cast<long>(kUnsentEntries));

    // Those still waiting when the worker ends are not sent.
    *locked = true;
    f.hand(text("at the end"), f.user());
    const std::string last = "entry-" + std::to_string(3 + copies);
    ASSERT_TRUE(td_test::eventually([&] { return f.count("unsent " + last) == 1; }, std::chrono::seconds(5)));
    f.token.cancel();
    ASSERT_TRUE(f.rt.block_on(run.join()).has_value());
    wait_settled();
    *locked = false;
    wait_settled();
    EXPECT_EQ(f.count("outbound " + last), 0u);
}

TEST(ClipboardWatcher, DaemonWritesAreKnownByTheirOwnerAndAUsersCopyIsTheUsersWhateverItHolds) {
    Fixture f;
    // An entry received from a peer, written to the clipboard: its change is an echo.
    auto pushed = text("from a peer");
    ASSERT_TRUE(f.rt.block_on(f.coordinator.write(pushed, ClipboardWriteIntent::RemotePush)));
    EXPECT_TRUE(f.change(pushed, f.own()).empty());

    // A restore of an older entry comes back as LocalRestore and is not stored again.
    auto older = text("older entry");
    ASSERT_TRUE(f.rt.block_on(f.coordinator.write(older, ClipboardWriteIntent::LocalRestore)));
    EXPECT_EQ(f.change(older, f.own()), std::vector<std::string>{"capture LocalRestore"});

    // What the restore replaced, put back as the next change, is no copy: the clipboard held it.
    EXPECT_EQ(f.change(pushed), std::vector<std::string>{"capture LocalRestore"});
    // The user copies what the daemon wrote, after other content: each is the user's copy.
    EXPECT_EQ(f.change(older).front(), "capture LocalCapture");
    EXPECT_EQ(f.change(pushed).front(), "capture LocalCapture");

    // A write whose change the watcher never reported (dropped as a repeat, read too late) leaves
    // nothing that takes the user's copy of the same content.
    ASSERT_TRUE(f.rt.block_on(f.coordinator.write(pushed, ClipboardWriteIntent::RemotePush)));
    EXPECT_EQ(f.change(pushed).front(), "capture LocalCapture");
    EXPECT_EQ(f.tracker->own_write_count(), 0u);

    // A change of the daemon's window that no write announced is still not the user's.
    EXPECT_EQ(f.change(text("written by the daemon's window"), ClipboardOwner{kDaemonWindow, 1, true}),
              std::vector<std::string>{"capture LocalRestore"});
}

// The user copies, and restores an older entry a moment later; a clipboard manager that read the
// copy before the restore takes it again after it (what the restore replaced, put back). The
// clipboard holds the copy: its entry is the newest again, and nothing is stored or sent. The
// copy's time and entry are what entries from paired devices are ordered against.
TEST(ClipboardWatcher, TheUsersCopyPutBackOverARestoreIsTheNewestAgain) {
    Fixture f;
    f.note_copies();
    auto copy = text("the user's copy");
    copy.ts_ms = 42;
    EXPECT_EQ(f.change(copy).front(), "capture LocalCapture");
    const auto noted = f.ports->local_copy->latest();
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->entry_id, "entry-1");
    EXPECT_EQ(noted->copied_at_ms, 42);

    struct Case {
        const char* name;
        ClipboardSnapshot put;  // what another program takes the restore over with
        std::vector<std::string> seen;
    };
    const std::vector<Case> cases = {
        {"the copy put back", text("the user's copy"), {"newest entry-1", "capture LocalRestore"}},
        {"the restore taken over", text("restored"), {"capture LocalRestore"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto restored = text("restored");
        ASSERT_TRUE(f.rt.block_on(f.coordinator.write(restored, ClipboardWriteIntent::LocalRestore)));
        EXPECT_EQ(f.change(restored, f.own()), std::vector<std::string>{"capture LocalRestore"});
        EXPECT_EQ(f.change(c.put), c.seen);
    }
    // Over an entry received from a peer, the same content is no put-back of a restore: it is
    // what it always was, and the copy's entry is left where it is.
    auto pushed = text("from a peer");
    ASSERT_TRUE(f.rt.block_on(f.coordinator.write(pushed, ClipboardWriteIntent::RemotePush)));
    EXPECT_TRUE(f.change(pushed, f.own()).empty());
    const auto again = f.change(text("the user's copy"));
    EXPECT_EQ(std::ranges::count(again, "newest entry-1"), 0) << ::testing::PrintToString(again);
}

// Over a write of the daemon's own (a restore, an entry from a device), another program's change is
// the user's latest copy put back when it holds that copy, kind by kind, and not what the write put
// there: the copy's entry is the newest again. A change holding only what the two share (a manager
// keeping the text of a restored entry whose text the copy offers beside an image) took the write
// over, and the written entry stays the newest.
TEST(ClipboardWatcher, OverAWriteOnlyTheLatestCopyAndNotTheWritesContentIsPutBack) {
    Fixture f;
    f.note_copies();
    struct Case {
        const char* name;
        ClipboardWriteIntent written_as;
        // Kinds, by letter: T the copy's text, I its image, H html of that text, O other text.
        const char* copy;
        const char* written;
        const char* put;
        bool copy_newest;
    } cases[] = {
        {"the copy put back whole over a restore sharing its text", ClipboardWriteIntent::LocalRestore, "TI", "TH", "TI", true},
        {"the copy's text put back over a restore of other text", ClipboardWriteIntent::LocalRestore, "TI", "O", "T", true},
        {"the restore's text taken over, the copy holding it beside an image", ClipboardWriteIntent::LocalRestore, "TI", "TH", "T", false},
        {"the restore's text taken over, the copy that text alone", ClipboardWriteIntent::LocalRestore, "T", "TH", "T", false},
        {"the copy put back whole over an entry from a device", ClipboardWriteIntent::RemotePush, "TI", "TH", "TI", true},
        {"a device's entry's text taken over, the copy holding it beside an image", ClipboardWriteIntent::RemotePush, "TI", "TH", "T", false},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row's own bytes: no row repeats what an earlier one left on the clipboard.
        const std::string n = std::to_string(++row);
        const auto offering = [&](std::string_view kinds) {
            ClipboardSnapshot s{{}, 1};
            const auto piece = [&](const char* format, const std::string& bytes, const char* mime) {
                s.representations.emplace_back(td_core::RepresentationId(td_core::new_random_id()), format,
                                               td_core::Bytes(bytes.begin(), bytes.end()), mime);
            };
            for (const char k : kinds) {
                if (k == 'T') piece("text", "copied text " + n, "text/plain");
                if (k == 'I') piece("image", "pixels " + n, "image/png");
                if (k == 'H') piece("html", "<b>copied text " + n + "</b>", "text/html");
                if (k == 'O') piece("text", "other text " + n, "text/plain");
            }
            return s;
        };
        const auto copied = f.change(offering(c.copy));
        ASSERT_FALSE(copied.empty());
        ASSERT_EQ(copied.front(), "capture LocalCapture");
        const auto copy_entry = f.ports->local_copy->latest()->entry_id;
        const auto written = offering(c.written);
        ASSERT_TRUE(f.rt.block_on(f.coordinator.write(written, c.written_as)));
        (void)f.change(written, f.own());
        std::vector<std::string> seen;
        if (c.copy_newest) seen.push_back("newest " + copy_entry);
        if (c.written_as == ClipboardWriteIntent::LocalRestore) seen.push_back("capture LocalRestore");
        EXPECT_EQ(f.change(offering(c.put)), seen);
    }
}

// On a loaded machine the watcher can handle the echo of a write before the write returns: the
// echo is still the write's, and the user's next copy of other content is still the user's.
TEST(ClipboardWatcher, AnEchoHandledBeforeTheWriteReturnsIsTheWritesAndTheNextUserCopyIsTheUsers) {
    Fixture f;
    for (const auto intent : {ClipboardWriteIntent::RemotePush, ClipboardWriteIntent::LocalRestore}) {
        const auto written = text(std::string("written as ") + std::string(to_string(intent)));
        std::vector<std::string> echo;
        f.clipboard->on_write = [&] { echo = f.change(written, f.own()); };
        ASSERT_TRUE(f.rt.block_on(f.coordinator.write(written, intent)));
        f.clipboard->on_write = nullptr;
        if (intent == ClipboardWriteIntent::RemotePush) {
            EXPECT_TRUE(echo.empty());
        } else {
            EXPECT_EQ(echo, std::vector<std::string>{"capture LocalRestore"});
        }
        const auto copied = f.change(text(std::string("copied after ") + std::string(to_string(intent))));
        ASSERT_FALSE(copied.empty()) << to_string(intent);
        EXPECT_EQ(copied.front(), "capture LocalCapture") << to_string(intent);
        EXPECT_EQ(f.tracker->own_write_count(), 0u);
    }
}

boost::asio::awaitable<void> note(std::shared_ptr<Recorder> rec, std::string what) {
    rec->add(std::move(what));
    co_return;
}

// The user copies, and restores an entry a moment later, while the watcher is far behind (a loaded
// machine): the restore returns before the watcher has reached either change. The copy is stored
// first and the restored entry is made the newest after it, where the restore's change is seen;
// a copy made after the restore, seen before the restore's change, leaves it where it is.
TEST(ClipboardWatcher, ARestoreIsMadeNewestWhereItsChangeIsSeenAfterTheCopiesBeforeIt) {
    using namespace std::chrono_literals;
    Fixture f;
    f.tracker->set_watched(true);  // the test hands the changes over as the watcher does
    td_application::clipboard_write::ClipboardWriteCoordinator behind{f.clipboard, f.tracker, 0ms};
    const OwnWriteHeld newest = [rec = f.rec] { return note(rec, "newest restored"); };
    for (const bool copied_after : {false, true}) {
        SCOPED_TRACE(copied_after ? "a copy after the restore" : "the restore last");
        const auto copy = text(copied_after ? "copied before, then after" : "copied before");
        const auto copy_owner = f.user();
        const auto restored = text("restored");
        ASSERT_TRUE(f.rt.block_on(behind.write(restored, ClipboardWriteIntent::LocalRestore, newest)));
        const auto restore_owner = f.own();
        EXPECT_EQ(f.count("newest restored"), 0u);
        EXPECT_EQ(f.change(copy, copy_owner).front(), "capture LocalCapture");
        if (copied_after) {
            EXPECT_EQ(f.change(text("copied after"), f.user()).front(), "capture LocalCapture");
            EXPECT_EQ(f.change(restored, restore_owner), std::vector<std::string>{"capture LocalRestore"});
        } else {
            EXPECT_EQ(f.change(restored, restore_owner), (std::vector<std::string>{"newest restored", "capture LocalRestore"}));
        }
    }
}

TEST(ClipboardWatcher, RunSkipsEmptySnapshotsAndEndsOnCancellationWithTheStopSignal) {
    Fixture f;
    tdlib::async::CancellationToken token;
    auto run = f.rt.spawn(f.worker->start(token));
    ASSERT_TRUE(td_test::eventually([&] { return f.has_feed.load(); }));
    // While it runs, the changes of the daemon's writes are claimed in its order.
    ASSERT_TRUE(td_test::eventually([&] { return f.running.load(); }));
    EXPECT_TRUE(f.tracker->watched());
    ASSERT_TRUE(f.feed->try_send(ClipboardSnapshot{}));
    ASSERT_TRUE(f.feed->try_send(text("x")));
    ASSERT_TRUE(td_test::eventually([&] {
        {
            std::lock_guard lk(f.rec->mu);
            if (f.rec->calls.empty()) return false;
        }
        return f.settled();
    }));
    token.cancel();
    auto r = f.rt.block_on(run.join());
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(f.stopped);
    EXPECT_FALSE(f.tracker->watched());
    EXPECT_EQ(f.rec->take().front(), "capture LocalCapture");  // the empty snapshot never got here
}

}  // namespace

}  // namespace workers_clipboard_watcher_test

// The spool queue, the payload resolver, the janitor and the start-up scan over a real spool
// directory, with the representation rows in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "clipboard/fakes.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/payload_resolver.hpp"
#include "td_infra/clipboard/spool_janitor.hpp"
#include "td_infra/clipboard/spool_scanner.hpp"
#include "td_test/temp_dir.hpp"

namespace clipboard_spool_flow_test {

namespace {

using namespace td_infra::clipboard;
using td_core::Bytes;
using td_core::RepresentationId;
using td_core::clipboard::PayloadState;
using td_core::clipboard::ResolvedInlineBytes;
using td_core::clipboard::ResolvedStoredBlob;
using td_core::clipboard::SnapshotRepresentation;
using td_infra_test::block;
using Kind = PayloadState::Kind;

// Everything one test needs, on its own temporary directory. The directory is declared first
// because the manager is built from its path, and it is removed only after the other members are
// gone.
struct Spool {
    td_test::TempDir dir;
    std::shared_ptr<spool_manager::SpoolManager> manager;
    // Room for 1000 entries and 1 MiB, far more than a test here puts in, so nothing leaves the
    // cache by eviction.
    std::shared_ptr<representation_cache::RepresentationCache> cache =
        std::make_shared<representation_cache::RepresentationCache>(1000, 1 << 20);
    std::shared_ptr<td_infra_test::FakeRepresentations> rows = std::make_shared<td_infra_test::FakeRepresentations>();
    std::pair<BlobWorkerSender, BlobWorkerReceiver> channel;

    explicit Spool(std::uint64_t max_bytes = 1000, std::size_t capacity = 100)
        : manager(std::make_shared<spool_manager::SpoolManager>(dir.path(), max_bytes)),
          channel(tdlib::async::mpsc::channel<RepresentationId>(capacity)) {}

    // Drains the queue without waiting and returns the ids in the order sent. A second call sees
    // only what was queued since.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        while (auto id = channel.second.try_recv()) out.push_back(id->str());
        return out;
    }
};

TEST(DurableSpoolQueue, WritesThenNotifiesAndAFullQueueIsNoFailure) {
    // One queue slot: r1 takes it, so r2 is written to disk but its notification is dropped.
    Spool s(1000, 1);
    durable_spool_queue::DurableSpoolQueue q(s.manager, s.channel.first, s.cache, s.rows);
    ASSERT_TRUE(block(q.enqueue({RepresentationId("r1"), td_core::share_bytes(Bytes(3, 'a'))})));
    ASSERT_TRUE(block(q.enqueue({RepresentationId("r2"), td_core::share_bytes(Bytes(3, 'b'))})));  // queue full: still success
    EXPECT_TRUE(std::filesystem::exists(s.dir / "r2"));
    EXPECT_EQ(s.queued(), std::vector<std::string>{"r1"});

    // One byte over the limit of 1000. Unlike a full queue, a failed write does fail the call, and
    // the message names the id.
    auto r = block(q.enqueue({RepresentationId("big"), td_core::share_bytes(Bytes(1001, 'c'))}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to write spool file for big: Spool entry size 1001 bytes exceeds max_bytes 1000");
}

TEST(DurableSpoolQueue, EvictedFilesAreMarkedLostUnlessStillCached) {
    // The 10-byte limit is filled exactly by 6 + 4 bytes, so the later 10-byte entry fits only
    // once both files are gone.
    Spool s(10);
    durable_spool_queue::DurableSpoolQueue q(s.manager, s.channel.first, s.cache, s.rows);
    s.rows->add("gone", Kind::Staged, 6);
    s.rows->add("cached", Kind::Staged, 4);
    s.rows->add("new", Kind::Staged, 10);
    ASSERT_TRUE(block(q.enqueue({RepresentationId("gone"), td_core::share_bytes(Bytes(6, 'a'))})));
    ASSERT_TRUE(block(q.enqueue({RepresentationId("cached"), td_core::share_bytes(Bytes(4, 'b'))})));
    // Keeps a copy of the payload in memory, the one difference between this entry and "gone" that
    // matters below.
    s.cache->put_now(RepresentationId("cached"), td_core::share_bytes(Bytes(4, 'b')));
    // Dates both files to 100 seconds after the epoch, so they are clearly older than the file
    // written next.
    timespec old[2] = {{100, 0}, {100, 0}};
    ::utimensat(AT_FDCWD, (s.dir / "gone").c_str(), old, 0);
    ::utimensat(AT_FDCWD, (s.dir / "cached").c_str(), old, 0);
    ASSERT_TRUE(block(q.enqueue({RepresentationId("new"), td_core::share_bytes(Bytes(10, 'c'))})));
    // Its bytes existed only in the evicted file, so the row can no longer be completed.
    EXPECT_TRUE(s.rows->row("gone")->payload_state().is(Kind::Lost));
    EXPECT_EQ(s.rows->row("gone")->last_error(), "spool file evicted");
    // The cache still holds the payload, so the row stays Staged and can be processed later.
    EXPECT_TRUE(s.rows->row("cached")->payload_state().is(Kind::Staged));
}

// Builds a row directly, without the repository. The size is fixed at 10 whatever bytes are
// passed, so do not rely on it here.
SnapshotRepresentation rep(const std::string& id, PayloadState state, std::optional<Bytes> inline_data = {},
                           std::optional<td_core::BlobId> blob = {}, std::optional<std::string> mime = "text/plain",
                           std::optional<std::string> last_error = {}) {
    return SnapshotRepresentation::create(RepresentationId(id), "text", mime, 10, std::move(inline_data), std::move(blob),
                                          state, std::move(last_error))
        .value();
}

TEST(PayloadResolver, AnswersByStateInTheFixedOrder) {
    Spool s;
    payload_resolver::PayloadResolver resolver(s.cache, s.manager, s.channel.first);
    // A different byte is cached under the same id, so getting {1, 2} back proves that an Inline
    // row answers from its own data.
    s.cache->put_now(RepresentationId("inl"), td_core::share_bytes(Bytes{9}));
    auto r = block(resolver.resolve(rep("inl", Kind::Inline, Bytes{1, 2})));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<ResolvedInlineBytes>(*r), (ResolvedInlineBytes{Bytes{1, 2}, "text/plain"}));

    // A row without a mime type is answered with the generic binary type.
    r = block(resolver.resolve(rep("b", Kind::BlobReady, {}, td_core::BlobId("blob1"), std::nullopt)));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<ResolvedStoredBlob>(*r), (ResolvedStoredBlob{td_core::BlobId("blob1"), "application/octet-stream"}));
    // Inline and BlobReady rows need no more processing, so neither was queued.
    EXPECT_TRUE(s.queued().empty());

    // Staged: the cache first, then the spool; each hit re-queues the id.
    s.cache->put_now(RepresentationId("st"), td_core::share_bytes(Bytes{7}));
    r = block(resolver.resolve(rep("st", Kind::Staged)));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<ResolvedInlineBytes>(*r).bytes, Bytes{7});
    // Written to the spool only, so the cache misses and the file is read. The row is Failed,
    // which does not keep its payload from being served.
    ASSERT_TRUE(s.manager->write_blocking(RepresentationId("sp"), Bytes{8}));
    r = block(resolver.resolve(rep("sp", PayloadState::failed("x"), {}, {}, "text/plain", "x")));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<ResolvedInlineBytes>(*r).bytes, Bytes{8});
    // Processing is answered like Staged, from the cache entry put above.
    r = block(resolver.resolve(rep("st", Kind::Processing)));
    ASSERT_TRUE(r);
    // Each resolution queues its id again without looking for duplicates, so "st" appears twice.
    EXPECT_EQ(s.queued(), (std::vector<std::string>{"st", "sp", "st"}));
}

TEST(PayloadResolver, ErrorTexts) {
    Spool s(1000, 1);
    payload_resolver::PayloadResolver resolver(s.cache, s.manager, s.channel.first);
    // Takes the error without checking for one, so use it only with rows that cannot be resolved.
    auto text = [&](const SnapshotRepresentation& r) { return block(resolver.resolve(r)).error().message(); };
    EXPECT_EQ(text(rep("m", Kind::Staged)), "payload bytes not available for m");
    // Without a stored error a default text is used. An empty stored error counts as present and
    // is shown as it is, as the next check demands.
    EXPECT_EQ(text(rep("l", Kind::Lost)), "payload is lost for l: payload marked as lost");
    EXPECT_EQ(text(rep("l", Kind::Lost, {}, {}, "text/plain", "")), "payload is lost for l: ");
    EXPECT_EQ(text(rep("l", Kind::Lost, {}, {}, "text/plain", "spool ttl expired")),
              "payload is lost for l: spool ttl expired");

    // A full queue does not fail the resolution.
    ASSERT_TRUE(s.channel.first.try_send(RepresentationId("filler")));
    s.cache->put_now(RepresentationId("c"), td_core::share_bytes(Bytes{1}));
    EXPECT_TRUE(block(resolver.resolve(rep("c", Kind::Staged))));
}

TEST(SpoolJanitor, ExpiresStrictlyAfterTheTtlAndDeletesWhateverTheRowSays) {
    Spool s;
    auto clock = std::make_shared<tdlib::async::ManualClock>();
    spool_janitor::SpoolJanitor janitor(s.manager, s.rows, clock, 7);
    // Seven days in milliseconds, 7 * 86,400 * 1000, matching the 7 passed to the janitor.
    const std::int64_t ttl = 604'800'000;
    struct File {
        std::string id;
        std::optional<PayloadState> row;
        std::int64_t age_ms;
        bool expired;
    };
    // An age equal to the limit is kept and one millisecond more expires. A file dated in the
    // future has a negative age and is kept.
    const File files[] = {
        {"boundary", PayloadState(Kind::Staged), ttl, false},
        {"staged", PayloadState(Kind::Staged), ttl + 1, true},
        {"ready", PayloadState(Kind::BlobReady), ttl + 1000, true},
        {"orphan", std::nullopt, ttl + 1000, true},
        {"future", PayloadState(Kind::Staged), -5000, false},
    };
    const std::int64_t now = 2'000'000'000'000;
    clock->set_ms(now);
    for (const auto& f : files) {
        if (f.row) s.rows->add(f.id, *f.row, 1);
        ASSERT_TRUE(s.manager->write_blocking(RepresentationId(f.id), Bytes{1}));
        // Splits the time into seconds and nanoseconds, keeping milliseconds because two cases
        // differ by just one. For "staged", 1,999,395,199,999 ms becomes 1,999,395,199 s and
        // 999,000,000 ns.
        const std::int64_t m = now - f.age_ms;
        timespec t[2] = {{m / 1000, (m % 1000) * 1'000'000}, {m / 1000, (m % 1000) * 1'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (s.dir / f.id).c_str(), t, 0), 0);
    }
    auto count = block(janitor.run_once());
    ASSERT_TRUE(count);
    // The files "staged", "ready" and "orphan"; the count includes files whose row is missing or
    // already finished.
    EXPECT_EQ(*count, 3u);
    for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(s.dir / f.id), !f.expired) << f.id;
    EXPECT_TRUE(s.rows->row("staged")->payload_state().is(Kind::Lost));
    EXPECT_EQ(s.rows->row("staged")->last_error(), "spool ttl expired");
    // The file is deleted, but the row keeps its state because its payload is held as a blob.
    EXPECT_TRUE(s.rows->row("ready")->payload_state().is(Kind::BlobReady));
    EXPECT_TRUE(s.rows->row("boundary")->payload_state().is(Kind::Staged));

    // Deleted files are not counted again.
    EXPECT_EQ(block(janitor.run_once()).value(), 0u);
}

TEST(SpoolJanitor, RunsAtOnceThenEveryPeriodUntilShutdown) {
    Spool s;
    auto clock = std::make_shared<tdlib::async::ManualClock>(2'000'000'000'000);
    auto janitor = std::make_shared<spool_janitor::SpoolJanitor>(s.manager, s.rows, clock, 7);
    // Two clocks are at work: the wall clock above gives file ages, and this one decides when the
    // next run is due.
    auto mono = std::make_shared<tdlib::async::ManualMonotonicClock>();
    tdlib::async::CancellationToken token;
    // Creates a file dated 1000 seconds after the epoch, long past the limit at the wall clock's
    // fixed time. A failed assertion leaves only this lambda, not the test.
    auto expire = [&](const std::string& id) {
        ASSERT_TRUE(s.manager->write_blocking(RepresentationId(id), Bytes{1}));
        timespec t[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (s.dir / id).c_str(), t, 0), 0);
    };
    // Polls because the janitor works on the runtime's threads. It gives up after 1000 waits of 2
    // ms, about two seconds, and reports what it finds then.
    auto wait_gone = [&](const std::string& id) {
        for (int i = 0; i < 1000 && std::filesystem::exists(s.dir / id); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !std::filesystem::exists(s.dir / id);
    };
    expire("first");
    auto task = td_infra_test::runtime().spawn(janitor->run_periodic(token, mono, std::chrono::seconds(3600)));
    EXPECT_TRUE(wait_gone("first"));
    expire("second");
    // Real time, to give a run that comes too early the chance to show itself; the manual clock
    // does not move meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(s.dir / "second"));  // not before the next tick
    mono->advance(std::chrono::seconds(3600));
    EXPECT_TRUE(wait_gone("second"));
    // Ends the periodic loop. Without it the join below would wait for a task that is itself
    // waiting on the manual clock.
    token.cancel();
    EXPECT_TRUE(block(task.join()));
}

TEST(SpoolScanner, RequeuesPendingRowsPastTheQueueSizeAndDropsTheRest) {
    // The large byte limit rules out eviction, and a queue of 2 is smaller than the 5 rows to be
    // sent.
    Spool s(1 << 20, 2);
    spool_scanner::SpoolScanner scanner(s.manager, s.rows, s.channel.first);
    for (int i = 0; i < 5; ++i) {
        // Even numbers are Staged and odd ones Processing, so both unfinished states have to be
        // queued again.
        s.rows->add("p" + std::to_string(i), i % 2 ? PayloadState(Kind::Processing) : PayloadState(Kind::Staged));
        ASSERT_TRUE(s.manager->write_blocking(RepresentationId("p" + std::to_string(i)), Bytes{1}));
    }
    // Two files the scan should delete: one whose row is already BlobReady and one with no row.
    s.rows->add("done", Kind::BlobReady);
    ASSERT_TRUE(s.manager->write_blocking(RepresentationId("done"), Bytes{1}));
    ASSERT_TRUE(s.manager->write_blocking(RepresentationId("orphan"), Bytes{1}));

    // The scan waits for room in a queue of 2; a consumer drains it meanwhile.
    // The receiver goes in as an argument: a coroutine lambda's captures die with the lambda.
    auto consumer = td_infra_test::runtime().spawn([](auto* rx) -> boost::asio::awaitable<std::vector<std::string>> {
        // Stops after exactly five ids, so it would keep waiting if the scan sent fewer. It reads
        // through a pointer into s, which is valid because the task is joined before the test
        // ends.
        std::vector<std::string> seen;
        while (seen.size() < 5) seen.push_back((co_await rx->recv())->str());
        co_return seen;
    }(&s.channel.second));
    // The consumer has to be running before this call: with nobody receiving, the scan would wait
    // for ever once the queue held two ids.
    auto result = block(scanner.scan());
    auto seen = block(consumer.join());
    ASSERT_TRUE(result);
    // Counts the ids sent to the queue, not the two deleted files.
    EXPECT_EQ(*result, 5u);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), 5u);
    EXPECT_FALSE(std::filesystem::exists(s.dir / "done"));
    EXPECT_FALSE(std::filesystem::exists(s.dir / "orphan"));
    // Queuing an id leaves its file in place, since the payload is still needed.
    EXPECT_TRUE(std::filesystem::exists(s.dir / "p0"));
}

}  // namespace

}  // namespace clipboard_spool_flow_test

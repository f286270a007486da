/*
 * Checks that the current span follows the work rather than the thread, and that outputs which
 * follow spans hear of each opening and closing. Entering a span makes it current until the
 * returned guard is destroyed, and a span created meanwhile takes it as parent. The first tests
 * look at the current span and at captured lines; the others read the notes of a shared recorder.
 * Capture and recorder are emptied before use, since what earlier tests left would upset the
 * counts.
 */
#include <thread>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "tdlib/async/async.hpp"
#include "tdlib/log/log.hpp"

namespace tests_span_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tdlib::log;

namespace {

TEST(Span, FollowsCoroutineAcrossThreadsAndIntoChildTasks) {
    auto& cap = td_log_test::capture();
    cap.take();
    tdlib::async::Runtime rt({.worker_threads = 4});
    auto switched = rt.block_on([]() -> asio::awaitable<bool> {
        auto span = TD_INFO_SPAN("td_core::sync", "sync", {"peer", "p1"});
        auto entered = span.enter();
        auto first = std::this_thread::get_id();
        bool moved = false;
        // Resuming on another of the four workers is up to the scheduler, so the loop tries up to
        // 200 sleeps and stops at the first move.
        for (int i = 0; i < 200 && !moved; ++i) {
            co_await tdlib::async::sleep(1ms);
            moved = std::this_thread::get_id() != first;
            // Checked after every resume: the span must be current again on whichever thread
            // continues the coroutine.
            EXPECT_EQ(current_span(), span.data());
        }
        TD_INFO("td_core::sync", "resumed");
        auto ex = co_await asio::this_coro::executor;
        // The closure is destroyed once this statement ends, while the child may still be running,
        // so the lambda must not capture anything; a capture would dangle.
        auto handle = tdlib::async::spawn(ex, []() -> asio::awaitable<void> {
            TD_INFO("td_core::sync", "child");
            co_return;
        }());
        // Joining makes sure the child's line is written before the lines are counted.
        auto child = co_await handle.join();
        EXPECT_TRUE(child.has_value());
        auto job = [] { TD_INFO("td_core::sync", "blocking"); };
        auto blocking = co_await tdlib::async::run_blocking(job);
        EXPECT_TRUE(blocking.has_value());
        co_return moved;
    }());
    EXPECT_TRUE(switched) << "never resumed on another thread";
    EXPECT_EQ(current_span(), nullptr);  // nothing leaks to the calling thread
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 3u);
    // The lines "resumed", "child" and "blocking" must all carry the span and its field, though
    // the latter two come from a spawned task and a blocking job.
    for (const auto& l : lines) EXPECT_NE(l.find(R"("span":"sync","peer":"p1")"), std::string::npos) << l;
}

TEST(Span, NestedSpansRestoreOnExit) {
    td_log_test::capture();
    auto outer = TD_INFO_SPAN("td_core::a", "outer");
    {
        auto e1 = outer.enter();
        auto inner = TD_DEBUG_SPAN("td_core::a", "inner");
        // The parent is whatever span is current at creation, here the entered outer one.
        EXPECT_EQ(inner.data()->parent, outer.data());
        {
            auto e2 = inner.enter();
            EXPECT_EQ(current_span(), inner.data());
        }
        // Leaving the inner span brings back the one that was current before it, not an empty
        // state.
        EXPECT_EQ(current_span(), outer.data());
    }
    EXPECT_EQ(current_span(), nullptr);
}

TEST(SpanHook, OpenAndCloseReachTheOutputsThatFollowSpans) {
    auto& rec = td_log_test::span_recorder();
    rec.take();
    // Kept only to compare identities once the spans are gone; they must not be dereferenced after
    // the block.
    const SpanData* outer_ptr = nullptr;
    const SpanData* inner_ptr = nullptr;
    const SpanData* below_quiet_ptr = nullptr;
    {
        auto outer = TD_INFO_SPAN("td_core::a", "outer", {"peer", "p1"});
        auto e1 = outer.enter();
        auto inner = TD_INFO_SPAN("td_core::a", "inner");
        // Recorded after the opening was announced, so the field shows in the closing note but not
        // in the opening one.
        inner.record("count", std::int64_t{3});
        // Kept for the JSON lines but below the recorder's filter: created, never announced.
        auto quiet = TD_DEBUG_SPAN("td_core::a", "debug-only");
        EXPECT_FALSE(quiet.is_disabled());
        EXPECT_FALSE(quiet.data()->followed());
        auto e2 = quiet.enter();
        // Its direct parent is the unannounced debug span, which is entered just above.
        auto below_quiet = TD_SPAN(Level::Warn, "td_core::a", "below-quiet");
        EXPECT_TRUE(TD_INFO_SPAN("quiet::x", "filtered").is_disabled());  // no output wants it
        outer_ptr = outer.data().get();
        inner_ptr = inner.data().get();
        below_quiet_ptr = below_quiet.data().get();
    }
    auto notes = rec.take();
    std::vector<std::string> order;
    for (const auto& n : notes) order.push_back((n.open ? "open " : "close ") + n.name);
    // Locals are destroyed in reverse, so the closings mirror the openings; neither the debug span
    // nor the filtered one appears.
    const std::vector<std::string> expected = {"open outer", "open inner", "open below-quiet",
                                               "close below-quiet", "close inner", "close outer"};
    // Has to stop the test on a mismatch, because the notes are picked by index below.
    ASSERT_EQ(order, expected);
    const auto& outer_open = notes[0];
    const auto& inner_close = notes[4];
    const auto& below_close = notes[3];
    EXPECT_EQ(outer_open.parent, nullptr);
    EXPECT_NE(outer_open.trace_id, TraceId{});
    EXPECT_NE(outer_open.span_id, SpanId{});
    EXPECT_EQ(inner_close.span, inner_ptr);
    EXPECT_EQ(inner_close.parent, outer_ptr);
    EXPECT_EQ(inner_close.trace_id, outer_open.trace_id);
    EXPECT_NE(inner_close.span_id, outer_open.span_id);
    // The trace runs through spans nobody follows.
    EXPECT_EQ(below_close.span, below_quiet_ptr);
    EXPECT_EQ(below_close.trace_id, outer_open.trace_id);
    ASSERT_EQ(inner_close.fields.size(), 1u);
    EXPECT_EQ(inner_close.fields[0].name, "count");
    EXPECT_LE(inner_close.start, inner_close.end);
    EXPECT_EQ(outer_open.fields.size(), 1u);  // the initial fields are there at open
    EXPECT_EQ(notes[1].fields.size(), 0u);

    auto second = TD_INFO_SPAN("td_core::a", "another root");
    // No span is current here, so this one starts a trace of its own.
    EXPECT_NE(second.data()->trace_id, outer_open.trace_id);
}

TEST(SpanHook, ASpanHeldByATaskClosesOnceAfterTheTask) {
    auto& rec = td_log_test::span_recorder();
    rec.take();
    tdlib::async::Runtime rt({.worker_threads = 4});
    // The recorder is passed as an argument because parameters are kept in the coroutine's own
    // frame, while captures would stay in the closure.
    rt.block_on([](td_log_test::SpanRecorder& rec) -> asio::awaitable<void> {
        auto span = TD_INFO_SPAN("td_core::sync", "sync");
        auto entered = span.enter();
        auto ex = co_await asio::this_coro::executor;
        auto handle = tdlib::async::spawn(ex, []() -> asio::awaitable<void> {
            co_await tdlib::async::sleep(1ms);
            auto child = TD_INFO_SPAN("td_core::sync", "child");
            co_return;
        }());
        auto joined = co_await handle.join();
        EXPECT_TRUE(joined.has_value());
        // One more suspend and resume after the join, which must not announce the outer span
        // again.
        co_await tdlib::async::sleep(1ms);
        // Taking the notes here also empties the recorder, so what is found after the task can
        // only be the closing of "sync".
        EXPECT_EQ(rec.take().size(), 3u);  // open sync, open child, close child
    }(rec));
    auto notes = rec.take();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_FALSE(notes[0].open);
    EXPECT_EQ(notes[0].name, "sync");
}

}  // namespace

}  // namespace tests_span_test

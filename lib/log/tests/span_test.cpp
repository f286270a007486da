#include <thread>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "tdlib/async/async.hpp"
#include "tdlib/log/log.hpp"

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
        for (int i = 0; i < 200 && !moved; ++i) {
            co_await tdlib::async::sleep(1ms);
            moved = std::this_thread::get_id() != first;
            EXPECT_EQ(current_span(), span.data());
        }
        TD_INFO("td_core::sync", "resumed");
        auto ex = co_await asio::this_coro::executor;
        auto handle = tdlib::async::spawn(ex, []() -> asio::awaitable<void> {
            TD_INFO("td_core::sync", "child");
            co_return;
        }());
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
    for (const auto& l : lines) EXPECT_NE(l.find(R"("span":"sync","peer":"p1")"), std::string::npos) << l;
}

TEST(Span, NestedSpansRestoreOnExit) {
    td_log_test::capture();
    auto outer = TD_INFO_SPAN("td_core::a", "outer");
    {
        auto e1 = outer.enter();
        auto inner = TD_DEBUG_SPAN("td_core::a", "inner");
        EXPECT_EQ(inner.data()->parent, outer.data());
        {
            auto e2 = inner.enter();
            EXPECT_EQ(current_span(), inner.data());
        }
        EXPECT_EQ(current_span(), outer.data());
    }
    EXPECT_EQ(current_span(), nullptr);
}

}  // namespace

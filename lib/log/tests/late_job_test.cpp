#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"

namespace log_late_job_test {

using namespace std::chrono_literals;

// A job that logs for as long as it is let run, then opens a span.
struct Chatter {
    std::atomic<bool> finish{false};
    std::atomic<int> lines{0};
    std::promise<void> started;
    std::promise<void> ended;
};

// A blocking job still running when its pool's shutdown stops waiting for it is let go of, and
// from then on logs nothing: a line it is writing as the shutdown gives up is written before the
// shutdown returns, so the line its owner logs next is the last, whatever the job does later.
TEST(LateJob, AJobLetGoOfByItsPoolsShutdownLogsNothingAfterTheOwnersLastLine) {
    auto& lines = td_log_test::capture();
    auto& spans = td_log_test::span_recorder();
    lines.take();
    spans.take();
    auto chatter = std::make_shared<Chatter>();
    auto started = chatter->started.get_future();
    auto ended = chatter->ended.get_future();
    tdlib::async::BlockingPool pool;
    ASSERT_TRUE(pool.submit([chatter] {
        chatter->started.set_value();
        while (!chatter->finish) TD_INFO("late_job", "still working", {"line", ++chatter->lines});
        {
            auto span = TD_INFO_SPAN("late_job", "late work");
            auto entered = span.enter();
            TD_INFO("late_job", "done");
        }
        chatter->ended.set_value();
    }));
    started.wait();
    pool.shutdown(20ms);
    TD_INFO("late_job", "stopped");
    // Let it run on a while after the last line, as a stuck job that wakes up late does.
    const int before = chatter->lines;
    for (int i = 0; i < 5'000 && chatter->lines < before + 50; ++i) std::this_thread::sleep_for(1ms);
    chatter->finish = true;
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);

    std::vector<std::string> messages;
    for (const auto& l : lines.take()) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_object() && j.value("target", "") == "late_job") messages.push_back(j.value("message", ""));
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "stopped") << messages.size() << " lines";
    EXPECT_EQ(messages.front(), "still working");  // it did log while it was waited for
    for (const auto& n : spans.take()) EXPECT_NE(n.name, "late work") << "a let-go job's span was announced";
}

}  // namespace log_late_job_test

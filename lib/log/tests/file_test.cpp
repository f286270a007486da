/*
 * Drives the log's file output against real temporary directories and reads back what reached the
 * disk. Events are handed straight to an output through a small helper, then the output is flushed
 * and destroyed before its files are opened, so a check sees finished files. Where the date
 * matters, the tests inject a clock they can set, which puts a file name and a timestamp on a
 * known day. Covered are concurrent writers, the change of day, the size limit and the reporting
 * of failures.
 */
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "td_test/temp_dir.hpp"
#include "tdlib/log/output.hpp"

namespace tests_file_test {

using namespace tdlib::log;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty vector rather than an error, so callers assert the
// line count before they index into the result.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The event only points at the caller's field list, which lives until the end of the calling
// statement; nothing may keep the event itself beyond that.
void emit_to(Output& out, std::string_view message, std::initializer_list<Field> fields = {}) {
    Event ev{Level::Info, "td_core::x", "event", message, std::span<const Field>(fields.begin(), fields.size())};
    out.on_event(ev);
}

TEST(FileOutput, EightThreadsWriteWholeLines) {
    td_test::TempDir dir;
    constexpr int kThreads = 8, kPerThread = 2000;
    {
        FileOutput out(Filter::parse_lenient("trace"), {.dir = dir.path()});
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&out, t] {
                // Each thread pads with its own letter, 'a' to 'h', which makes every line over
                // 200 bytes long.
                std::string pad(200, 'a' + t);
                for (int i = 0; i < kPerThread; ++i) emit_to(out, "stress", {{"thread", t}, {"i", i}, {"pad", pad}});
            });
        for (auto& th : ts) th.join();
        out.flush();
        // Must hold for the count below to mean anything: a dropped line would also be a missing
        // pair.
        EXPECT_EQ(out.dropped(), 0u);
    }
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir.path()), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("tandrel.json.", 0), 0u);
    // Pairs are distinct, so the set reaches 8 * 2000 = 16000 only if every line of every thread
    // arrived.
    std::set<std::pair<int, int>> seen;
    for (const auto& l : lines_of(files[0])) {
        auto j = nlohmann::json::parse(l);  // throws on a torn or interleaved line
        seen.emplace(j["thread"].get<int>(), j["i"].get<int>());
    }
    EXPECT_EQ(seen.size(), std::size_t(kThreads * kPerThread));
    struct stat st{};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    // The mask strips the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileOutput, RollsOverAtUtcMidnightAndAppendsToTodaysFile) {
    td_test::TempDir dir;
    // The system clock counts from the Unix epoch in UTC, so this is 2026-01-05T00:00:00Z whatever
    // the machine's time zone.
    auto midnight = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 1 / 5).time_since_epoch());
    std::atomic<std::chrono::system_clock::time_point> now{midnight - 1ms};
    auto clock = [&] { return now.load(); };
    {
        FileOutput out(Filter::parse_lenient("info"), {.dir = dir.path(), .clock = clock});
        emit_to(out, "late");
        // Moves from 23:59:59.999 on the 4th to 00:00:00.001 on the 5th with no flush in between,
        // so "late" keeps its day only if its time was read when it was emitted.
        now = midnight + 1ms;
        emit_to(out, "early");
        out.flush();
    }
    {
        // A second output on the same directory stands for a restart: it must add to the file of
        // the 5th, not truncate it.
        FileOutput out(Filter::parse_lenient("info"), {.dir = dir.path(), .clock = clock});
        emit_to(out, "again");
        out.flush();
    }
    auto day1 = lines_of(dir.path() / "tandrel.json.2026-01-04");
    auto day2 = lines_of(dir.path() / "tandrel.json.2026-01-05");
    ASSERT_EQ(day1.size(), 1u);
    ASSERT_EQ(day2.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(day1[0])["timestamp"], "2026-01-04T23:59:59.999Z");
    EXPECT_EQ(nlohmann::json::parse(day2[0])["message"], "early");
    EXPECT_EQ(nlohmann::json::parse(day2[1])["message"], "again");
}

// A day's file stops at its maximum, across restarts too, with a line saying so; the next day's
// file starts afresh.
TEST(FileOutput, ADaysFileStopsAtItsMaximumAndTheNextDayStartsAfresh) {
    td_test::TempDir dir;
    constexpr std::uint64_t kMax = 4096;
    auto midnight = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 1 / 5).time_since_epoch());
    std::atomic<std::chrono::system_clock::time_point> now{midnight - 1h};
    auto clock = [&] { return now.load(); };
    const std::string pad(100, 'p');
    // The pads alone come to 100 * 100 = 10000 bytes, so the first run passes 4096. The second run
    // finds the file already full and must count its size, or it would write another 4096.
    for (int run = 0; run < 2; ++run) {
        FileOutput out(Filter::parse_lenient("info"), {.dir = dir.path(), .max_file_bytes = kMax, .clock = clock});
        for (int i = 0; i < 100; ++i) emit_to(out, "flood", {{"pad", pad}});
        out.flush();
        EXPECT_GT(out.dropped(), 0u);
    }
    now = midnight + 1ms;
    {
        FileOutput out(Filter::parse_lenient("info"), {.dir = dir.path(), .max_file_bytes = kMax, .clock = clock});
        emit_to(out, "next day");
        out.flush();
    }
    const auto full = dir.path() / "tandrel.json.2026-01-04";
    // The line that announces the limit has to fit within the limit as well.
    EXPECT_LE(std::filesystem::file_size(full), kMax);
    const auto lines = lines_of(full);
    ASSERT_FALSE(lines.empty());
    int notes = 0;
    // Parsing throws on a partial line, so this also checks that the file was cut between whole
    // lines.
    for (const auto& l : lines) notes += nlohmann::json::parse(l)["message"].get<std::string>().starts_with("log file reached") ? 1 : 0;
    EXPECT_GE(notes, 1);
    const auto next = lines_of(dir.path() / "tandrel.json.2026-01-05");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(next[0])["message"], "next day");
}

// A directory where the day's file should be: the writer keeps going and says so at most once per
// interval, with the count of what it could not write.
TEST(FileOutput, FailuresReachStandardErrorAtMostOncePerInterval) {
    td_test::TempDir dir;
    const auto day = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 1 / 5).time_since_epoch());
    // Opening a directory for writing fails even for root, which a permission bit would not
    // ensure.
    std::filesystem::create_directory(dir.path() / "tandrel.json.2026-01-05");
    std::mutex mu;
    std::vector<std::string> reports;
    auto sink = [&](std::string_view line) {
        std::lock_guard lk(mu);
        reports.emplace_back(line);
    };
    {
        FileOutput out(Filter::parse_lenient("info"), {.dir = dir.path(), .clock = [&] { return day; },
                                                       .failure_report_interval = 1h, .failure_sink = sink});
        // All 500 events fail within the one-hour interval, so only the first failure is reported.
        for (int i = 0; i < 500; ++i) emit_to(out, "lost");
        out.flush();
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("log writer: cannot open"), std::string::npos) << reports[0];
    EXPECT_EQ(reports[0].back(), '\n');

    reports.clear();
    {
        FileOutput out(Filter::parse_lenient("info"), {.dir = dir.path(), .clock = [&] { return day; },
                                                       .failure_report_interval = 20ms, .failure_sink = sink});
        for (int i = 0; i < 10; ++i) emit_to(out, "lost");
        out.flush();
        // The injected clock stands still at one instant, so the interval has to be measured by
        // another clock for this sleep to end it.
        std::this_thread::sleep_for(30ms);
        emit_to(out, "lost again");
        out.flush();
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].find("more failures"), std::string::npos) << reports[0];
    // Of the ten events the first was reported at once; the other nine are counted and carried by
    // the next report.
    EXPECT_NE(reports[1].find("(9 more failures since the last report)"), std::string::npos) << reports[1];
}

}  // namespace

}  // namespace tests_file_test

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "td_test/temp_dir.hpp"
#include "tdlib/log/output.hpp"

using namespace tdlib::log;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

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
                std::string pad(200, 'a' + t);
                for (int i = 0; i < kPerThread; ++i) emit_to(out, "stress", {{"thread", t}, {"i", i}, {"pad", pad}});
            });
        for (auto& th : ts) th.join();
        out.flush();
        EXPECT_EQ(out.dropped(), 0u);
    }
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir.path()), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("tandrel.json.", 0), 0u);
    std::set<std::pair<int, int>> seen;
    for (const auto& l : lines_of(files[0])) {
        auto j = nlohmann::json::parse(l);  // throws on a torn or interleaved line
        seen.emplace(j["thread"].get<int>(), j["i"].get<int>());
    }
    EXPECT_EQ(seen.size(), std::size_t(kThreads * kPerThread));
    struct stat st{};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileOutput, RollsOverAtUtcMidnightAndAppendsToTodaysFile) {
    td_test::TempDir dir;
    auto midnight = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 1 / 5).time_since_epoch());
    std::atomic<std::chrono::system_clock::time_point> now{midnight - 1ms};
    auto clock = [&] { return now.load(); };
    {
        FileOutput out(Filter::parse_lenient("info"), {.dir = dir.path(), .clock = clock});
        emit_to(out, "late");
        now = midnight + 1ms;
        emit_to(out, "early");
        out.flush();
    }
    {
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

}  // namespace

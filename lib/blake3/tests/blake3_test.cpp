#include "tdlib/blake3/blake3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace {

std::string hex(const tdlib::blake3::Digest& d) {
    std::string out;
    for (auto b : d) out += fmt::format("{:02x}", b);
    return out;
}

std::string b3sum(const std::filesystem::path& file) {
    td_test::ChildOptions o;
    o.argv = {"/usr/bin/b3sum", "--no-names", file.string()};
    auto r = td_test::run_child(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, 64);
}

}  // namespace

TEST(Blake3, MatchesB3sum) {
    if (!td_test::have_tool("b3sum")) GTEST_SKIP() << "b3sum is not installed";
    td_test::TempDir dir;
    std::string data;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1024 * 1024 + 1}}) {
        data.resize(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + size) & 0xff);
        auto file = dir / fmt::format("in-{}", size);
        td_test::write_file(file, data);
        EXPECT_EQ(hex(tdlib::blake3::hash(data)), b3sum(file)) << "size " << size;
    }
}

TEST(Blake3, StreamedInputMatchesOneShot) {
    if (!td_test::have_tool("b3sum")) GTEST_SKIP() << "b3sum is not installed";
    td_test::TempDir dir;
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    td_test::write_file(dir / "big", data);
    tdlib::blake3::Hasher h;
    for (std::size_t off = 0; off < data.size(); off += 4093) {
        h.update(std::string_view(data).substr(off, 4093));
    }
    EXPECT_EQ(hex(h.finalize()), b3sum(dir / "big"));
    EXPECT_EQ(h.finalize(), tdlib::blake3::hash(data));
}

// The C library learns the CPU's features on its first hash and keeps them in a global. First
// hashes on several threads at once must not race on it: ThreadSanitizer reports such a race and
// then ends the process with a code of its own. A fresh process, so that these are the first.
TEST(Blake3, FirstHashesOnSeveralThreadsAtOnceDoNotRace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr int kThreads = 8;
            const std::string data(1 << 20, 'x');
            std::latch go(kThreads);
            std::vector<tdlib::blake3::Digest> got(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    go.arrive_and_wait();
                    got[i] = tdlib::blake3::hash(data);
                });
            }
            for (auto& t : threads) t.join();
            const bool agree = std::all_of(got.begin(), got.end(), [&](const auto& d) { return d == got.front(); });
            std::exit(agree ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

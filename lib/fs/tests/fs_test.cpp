/*
 * Tests the file helpers, ByteBlock and UniqueFd on real files and descriptors, mostly inside a
 * temporary directory. Two cases need more than plain calls: the program defines its own read(),
 * through which a chosen descriptor can be made to fail part-way, and a forked writer is killed at
 * varying moments to check that replacement is all or nothing. The umask and the chosen descriptor
 * hold for the whole process, so a test that changes them puts them back.
 */
#include "tdlib/fs/fs.hpp"
#include "tdlib/fs/unique_fd.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include "td_test/temp_dir.hpp"

// Reads in this program go through here, so a test can make a read fail part-way: while
// `fail_read_fd` is set, the first read of that descriptor gets at most half of what it asks for
// and the next one fails with EIO.
namespace {
// The value -1 matches no open descriptor, so injection is off by default.
std::atomic<int> fail_read_fd{-1};
// Has to be reset to 0 before each use, or the first read would already fail.
std::atomic<int> reads_of_failing_fd{0};
}  // namespace

// This definition takes the place of the C library's read() for calls made by the library under
// test. It goes straight to the system call, as calling read() here would recurse.
extern "C" ssize_t read(int fd, void* buf, size_t count) {
    if (fd == fail_read_fd.load()) {
        if (reads_of_failing_fd++ > 0) {
            errno = EIO;
            return -1;
        }
        // At least one byte is asked for, because a count of 0 would return 0 and look like the
        // end of the file.
        count = std::max<size_t>(count / 2, 1);
    }
    return ::syscall(SYS_read, fd, buf, count);
}

namespace {

// Restores the previous umask on scope exit, also when an ASSERT returns early from the test.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(DurableWrite, ReplacesContentsWithExactModeOverALeftoverTemporary) {
    // With a umask of 0 nothing trims the modes, so the 0600 expected below must come from the
    // writer itself.
    UmaskGuard umask_guard(0);
    td_test::TempDir dir;
    const auto target = dir / "settings.json";
    td_test::write_file(target, "old contents that are longer");
    // A leftover from an interrupted write, with wider bits than wanted.
    td_test::write_file(dir / "settings.json.tmp", "stale");
    ASSERT_EQ(::chmod((dir / "settings.json.tmp").c_str(), 0666), 0);

    ASSERT_TRUE(tdlib::fs::write_file_durably(target, std::string_view("new")).has_value());
    EXPECT_EQ(td_test::read_file(target), "new");
    EXPECT_EQ(td_test::file_mode(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));

    tdlib::fs::DurableWriteOptions opts;
    opts.mode = 0644;
    // Empty contents still replace the file, and the mode follows the options rather than the 0600
    // the target had.
    ASSERT_TRUE(tdlib::fs::write_file_durably(target, std::string_view(""), opts).has_value());
    EXPECT_EQ(td_test::read_file(target), "");
    EXPECT_EQ(td_test::file_mode(target), 0644u);
}

TEST(DurableWrite, UsesTheNamedTemporary) {
    td_test::TempDir dir;
    const auto target = dir / "keyslot.json";
    const auto temp = dir / "keyslot.json.tmp";
    // A symbolic link planted at the temporary name is not followed.
    const auto victim = dir / "victim";
    td_test::write_file(victim, "untouched");
    std::filesystem::create_symlink(victim, dir / "blob.tmp");

    tdlib::fs::DurableWriteOptions opts;
    // A bare name is placed beside the target, which the error path below confirms.
    opts.temp_path = "blob.tmp";
    auto r = tdlib::fs::write_file_durably(target, std::string_view("x"), opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().op, tdlib::fs::FsError::Op::Open);
    EXPECT_EQ(r.error().path, dir / "blob.tmp");
    EXPECT_EQ(td_test::read_file(victim), "untouched");
    EXPECT_FALSE(std::filesystem::exists(target));

    // This name has a directory, so it is used as given.
    opts.temp_path = temp;
    ASSERT_TRUE(tdlib::fs::write_file_durably(target, std::string_view("x"), opts).has_value());
    EXPECT_EQ(td_test::read_file(target), "x");
}

TEST(DurableWrite, ReportsTheFailingStep) {
    td_test::TempDir dir;
    // The missing parent is not created, so the very first step, opening the temporary, fails.
    auto r = tdlib::fs::write_file_durably(dir / "missing" / "file", std::string_view("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().op, tdlib::fs::FsError::Op::Open);
    EXPECT_EQ(r.error().to_string(),
              "failed to open " + (dir / "missing" / "file.tmp").string() + ": No such file or directory");

    std::filesystem::create_directory(dir / "taken");
    std::filesystem::create_directory(dir / "taken" / "sub");
    // The temporary "taken.tmp" is written without trouble; only the rename fails, because a
    // regular file cannot replace a directory.
    r = tdlib::fs::write_file_durably(dir / "taken", std::string_view("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().op, tdlib::fs::FsError::Op::Rename);
}

// A writer killed at any point leaves the old or the new file, never an empty or partial one.
TEST(DurableWrite, SurvivesKillsAtRandomPoints) {
    td_test::TempDir dir;
    const auto target = dir / "state.json";
    // Versions differ in length and filling, so a partial or mixed file shows.
    auto version = [](int i) { return std::string(64 * 1024 + 977 * (i % 7), static_cast<char>('a' + i % 26)); };
    auto is_version = [&](const std::string& s) {
        if (s.empty()) return false;
        const int i = s[0] - 'a';
        // The letter fixes the version only modulo 26. Since 26 and 7 share no factor, the seven
        // candidates cover all seven lengths; for "b" the values of k % 7 run 1, 6, 4, 2, 0, 5, 3.
        for (int k = i; k < 26 * 7; k += 26) {
            if (s == version(k)) return true;
        }
        return false;
    };
    // The target must exist before the first kill, or a writer stopped early would leave no file
    // to check.
    ASSERT_TRUE(tdlib::fs::write_file_durably(target, version(0)).has_value());

    // The fixed seed repeats the same delays on each run, though the point a writer has reached
    // still varies.
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = round;; ++i) {
                // _exit skips the destructors and exit handlers the child shares with the parent,
                // such as the one that cleans up the temporary directory.
                if (!tdlib::fs::write_file_durably(target, version(i)).has_value()) ::_exit(3);
            }
        }
        // Waits from 0 to 19999 microseconds, so kills fall in different steps of the write.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A writer that failed by itself exits with 3 and is not counted as signalled, so the
        // check also shows that writes worked up to the kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed in round " << round;
        const std::string now = td_test::read_file(target);
        ASSERT_TRUE(is_version(now)) << "round " << round << ": " << now.size() << " bytes";
    }
}

TEST(PrivateDir, CreatesWithParentsAndTightensAnExistingDirectory) {
    UmaskGuard umask_guard(0);
    td_test::TempDir dir;
    const auto deep = dir / "a" / "b" / "vault";
    const mode_t old_umask = ::umask(0);  // the modes must not depend on it
    ASSERT_TRUE(tdlib::fs::create_private_dir(deep).has_value());
    ::umask(old_umask);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // Both parents were missing too, so they must be owner-only like the last directory.
    for (const auto& p : {dir / "a", dir / "a" / "b", deep}) EXPECT_EQ(td_test::file_mode(p), 0700u) << p;

    // The second call finds the directory already there and has to correct its mode.
    ASSERT_EQ(::chmod(deep.c_str(), 0777), 0);
    ASSERT_TRUE(tdlib::fs::create_private_dir(deep).has_value());
    EXPECT_EQ(td_test::file_mode(deep), 0700u);

    td_test::write_file(dir / "file", "x");
    // mkdir reports EEXIST for a plain file as well, so the refusal comes from the later type
    // check.
    auto r = tdlib::fs::create_private_dir(dir / "file");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().op, tdlib::fs::FsError::Op::NotADirectory);
}

TEST(ReadFile, ReadsRegularFilesUpToTheCapAndRefusesEverythingElseAtOnce) {
    td_test::TempDir dir;
    std::string big(10'000, 'x');
    big += "end";
    td_test::write_file(dir / "big", big);
    td_test::write_file(dir / "empty", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
    std::filesystem::create_symlink(dir / "big", dir / "link");
    constexpr std::uint64_t cap = 1 << 20;
    EXPECT_EQ(tdlib::fs::read_file(dir / "big", cap).value(), big);
    // The cap equals the file's 10003 bytes, which is still allowed; the first case below lowers
    // it by one and is refused.
    EXPECT_EQ(tdlib::fs::read_file_bytes(dir / "big", big.size()).value(), std::vector<std::uint8_t>(big.begin(), big.end()));
    // An empty file passes even a cap of 0.
    EXPECT_EQ(tdlib::fs::read_file(dir / "empty", 0).value(), "");
    // Into a block, behind the room asked for.
    auto block = tdlib::fs::read_file_block(dir / "big", cap, 300).value();
    EXPECT_EQ(block.offset(), 300u);
    // The block holds the 300 bytes of room and the file, 10303 in all.
    EXPECT_EQ(block.whole().size(), 300 + big.size());
    EXPECT_EQ(std::string(block.bytes().begin(), block.bytes().end()), big);
    EXPECT_EQ(tdlib::fs::read_file_block(dir / "empty", 0, 16).value().size(), 0u);

    struct Case {
        std::filesystem::path path;
        std::uint64_t cap;
        std::error_code want;
    };
    const Case cases[] = {
        {dir / "big", big.size() - 1, tdlib::fs::ReadFault::TooLarge},
        {dir / "missing", cap, std::make_error_code(std::errc::no_such_file_or_directory)},
        {dir.path(), cap, std::make_error_code(std::errc::is_a_directory)},
        {dir / "fifo", cap, tdlib::fs::ReadFault::NotRegular},
        {"/dev/zero", cap, tdlib::fs::ReadFault::NotRegular},  // endless if read
        {dir / "link", cap, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
    };
    // Each reader must give the same error, since they share one set of checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(tdlib::fs::read_file(c.path, c.cap).error(), c.want);
        EXPECT_EQ(tdlib::fs::read_file_bytes(c.path, c.cap).error(), c.want);
        EXPECT_EQ(tdlib::fs::read_file_block(c.path, c.cap, 64).error(), c.want);
    }
    EXPECT_EQ(tdlib::fs::read_file(dir / "fifo", cap).error().message(), "not a regular file");
}

// A read that fails part-way leaves nothing of what it read in the caller's buffer.
TEST(ReadFile, AReadFailingPartWayLeavesNoReadBytes) {
    td_test::TempDir dir;
    const std::string secret(4096, 's');
    td_test::write_file(dir / "secret", secret);
    // The next descriptor opened is the file's.
    const int next_fd = ::dup(0);
    ASSERT_GE(next_fd, 0);
    ::close(next_fd);
    fail_read_fd = next_fd;
    reads_of_failing_fd = 0;
    std::vector<std::uint8_t> out;
    const auto read = tdlib::fs::read_file_into(dir / "secret", 1 << 20, out);
    // Switched off before the assertions, since a failing ASSERT would otherwise return with the
    // fault still set.
    fail_read_fd = -1;
    // The first read delivers 2048 of the 4096 bytes and the second fails, so exactly two are
    // expected.
    ASSERT_EQ(reads_of_failing_fd.load(), 2) << "the injected failure did not happen";
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::make_error_code(std::errc::io_error));
    // The buffer may keep its size, but the 2048 bytes already read must be gone from it.
    EXPECT_EQ(std::count(out.begin(), out.end(), 's'), 0);

    // Without a fault the same call reads the whole file.
    ASSERT_TRUE(tdlib::fs::read_file_into(dir / "secret", 1 << 20, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), secret);
}

TEST(ByteBlock, KeepsItsBytesWhereverTheyLieAndHandsAVectorBackWithoutACopy) {
    std::vector<std::uint8_t> v{1, 2, 3};
    const auto* data = v.data();
    tdlib::fs::ByteBlock adopted(std::move(v));
    // The same address shows that the vector's memory was taken over and not copied.
    EXPECT_EQ(adopted.bytes().data(), data);
    tdlib::fs::ByteBlock moved = std::move(adopted);
    EXPECT_EQ(adopted.size(), 0u);
    auto back = std::move(moved).to_vector();
    EXPECT_EQ(back.data(), data) << "a vector taken over whole is handed back as it is";

    tdlib::fs::ByteBlock raw(8);
    std::iota(raw.whole().begin(), raw.whole().end(), std::uint8_t{0});
    // Selects three bytes from offset 5 of the values 0 to 7, so the vector must hold 5, 6, 7.
    raw.use(5, 3);
    EXPECT_EQ(std::move(raw).to_vector(), (std::vector<std::uint8_t>{5, 6, 7}));
    tdlib::fs::ByteBlock small(4);
    // Offset 3 plus 2 bytes ends at 5, past the block's 4.
    EXPECT_THROW(small.use(3, 2), std::out_of_range);
    // An offset past the end is refused even for a length of 0.
    EXPECT_THROW(small.use(5, 0), std::out_of_range);
}

TEST(UniqueFd, ClosesOnceUnlessReleasedAndMovesOwnership) {
    // F_GETFD changes nothing and fails for a number that is not open, which makes it a plain test
    // for that.
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    int raw = -1;
    {
        tdlib::fs::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = a.get();
        ASSERT_GE(raw, 0);
        tdlib::fs::UniqueFd b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), raw);
        // Moves back into an object that is already empty, so nothing is closed by the assignment.
        a = std::move(b);
        EXPECT_EQ(a.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    // Only `a` held the descriptor at the end of the block, so its destructor closed it.
    EXPECT_FALSE(is_open(raw));

    tdlib::fs::UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    {
        // After release() `kept` holds -1, so `gone` alone has to close the descriptor.
        tdlib::fs::UniqueFd gone(kept.release());
        raw = gone.get();
        EXPECT_EQ(gone.close(), 0);
        EXPECT_EQ(gone.get(), -1);
    }
    EXPECT_FALSE(is_open(raw));
}

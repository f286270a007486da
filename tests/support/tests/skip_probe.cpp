// Run by tests/scripts/skip_exit_status.sh, never by ctest directly: each test ends in one of the
// ways a run must tell apart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

TEST(SkipProbe, Passes) { SUCCEED(); }

TEST(SkipProbe, Skips) { GTEST_SKIP() << "nothing to run here"; }

TEST(SkipProbe, SkipsThenExitsNonZero) {
    // As LeakSanitizer does when it finds a leak at exit.
    std::atexit([] { _exit(23); });
    GTEST_SKIP() << "skipped, then a report at exit";
}

TEST(SkipProbe, Fails) { FAIL() << "fails as asked"; }

// The test programs' main: GoogleTest's own, except that a run whose every test skipped exits
// with 77, which ctest counts as skipped. ctest then reads the skip from the exit code alone, so a
// run that skips and then exits otherwise (a sanitizer's report at exit) fails. Like the programs'
// mains, it ends the heap trimmer's thread before exit.
#include <gtest/gtest.h>

#include "tdlib/async/release_memory.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    tdlib::async::stop_releasing_freed_memory();
    const auto& run = *testing::UnitTest::GetInstance();
    if (rc == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) return 77;
    return rc;
}

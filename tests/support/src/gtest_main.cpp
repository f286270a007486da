// The test programs' main: GoogleTest's own, except that a run whose every test skipped exits
// with 77, which ctest counts as skipped. ctest then reads the skip from the exit code alone, so a
// run that skips and then exits otherwise (a sanitizer's report at exit) fails.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const auto& run = *testing::UnitTest::GetInstance();
    if (rc == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) return 77;
    return rc;
}

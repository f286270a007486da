// What the logging set-up reads (the set-up itself runs in child processes: tracing_child_test).
#include "tracing.hpp"

#include <gtest/gtest.h>

#include "td_test/temp_dir.hpp"

namespace tests_tracing_test {

TEST(Tracing, DeviceIdIsReadFromTheVaultTrimmed) {
    td_test::TempDir dir;
    EXPECT_EQ(td_bootstrap::read_log_device_id(dir.path().string()), std::nullopt);
    td_test::write_file(dir / "device_id.txt", "  \n");
    EXPECT_EQ(td_bootstrap::read_log_device_id(dir.path().string()), std::nullopt);
    td_test::write_file(dir / "device_id.txt", "abc-123\n");
    EXPECT_EQ(td_bootstrap::read_log_device_id(dir.path().string()), "abc-123");
}

}  // namespace tests_tracing_test

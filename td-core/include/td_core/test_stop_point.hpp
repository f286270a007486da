#pragma once
// Where a test stops a process between two writes that must agree. The test names one point in
// the environment variable TD_TEST_STOP_AT; when the process reaches it, it logs "test stop point
// reached" with the point's name and then holds there until the test signals it. Unset (as in
// every real run) a point costs one comparison.

#include <string_view>

namespace td_core {

void test_stop_point(std::string_view point);

}  // namespace td_core

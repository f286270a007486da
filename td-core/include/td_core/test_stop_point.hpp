#pragma once
// Where a test stops a process between two writes that must agree. The test names one point in
// the environment variable TD_TEST_STOP_AT; when the process reaches it, it logs "test stop point
// reached" with the point's name and then holds there until the test kills it, or until the
// process is asked to stop: then the step goes on as it would have when a stop request arrived
// between the two writes, and the orderly shutdown takes it from there. Unset (as in every real
// run) a point costs one comparison.

#include <string_view>

namespace td_core {

void test_stop_point(std::string_view point);

// Lets a held point go on; called when the process begins its shutdown.
void release_test_stop_points() noexcept;

}  // namespace td_core

// The tests of td_high may also use td_side, and the test helpers of what they may use.
#include "td_side/side.hpp"
#include "side_helper.hpp"
#include "mid_helper.hpp"
#include "../src/high_private.hpp"
#include "side_private.hpp"  // refused
#include "../../td-side/tests/side_helper.hpp"  // refused

// The end-to-end tests may use any component, through the include path their targets declare.
#include "fixture.hpp"
#include "td_side/side.hpp"
#include "side_private.hpp"
#include "mid_helper.hpp"
#include "td-side/include/td_side/side.hpp"  // refused
#include "../../td-mid/include/td_mid/mid.hpp"  // refused

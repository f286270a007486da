// Input of the layering check: the lines ending in "refused" must be the ones it reports.
// td_high may use td_mid and, through it, the libraries; not td_side.
#include <vector>
#include "high_private.hpp"
#include "td_high/high.hpp"
#include "../include/td_high/high.hpp"
#include "td_mid/mid.hpp"
#include "tdlib/low/low.hpp"
#include "td_side/side.hpp"  // refused
#include <td_side/side.hpp>  // refused
  #  include "td_side/side.hpp"  // refused
#include "td-mid/include/td_mid/mid.hpp"  // refused
#include "td-side/include/td_side/side.hpp"  // refused
#include "lib/low/include/tdlib/low/low.hpp"  // refused
#include "mid_private.hpp"  // refused
#include "search/terms.hpp"  // refused
#include "low_private.hpp"  // refused
#include "mid_helper.hpp"  // refused
#include "../../td-mid/include/td_mid/mid.hpp"  // refused
#include "../../td-side/src/side_private.hpp"  // refused
#include "../../lib/low/include/tdlib/low/low.hpp"  // refused
#include "../../tests/e2e/fixture.hpp"  // refused
#include "td_source/td-mid/include/td_mid/mid.hpp"  // refused

// A library uses only libraries.
#include "low_private.hpp"
#include "tdlib/low/low.hpp"
#include "td_mid/mid.hpp"  // refused

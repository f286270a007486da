// A private header of its own, though another component has one of the same name.
#include "util/common.hpp"
#include "td_mid/mid.hpp"
// Climbing out of the include directory src/ rather than out of this file's own.
#include "../../td-mid/src/search/terms.hpp"  // refused
#include <../../td-mid/include/td_mid/mid.hpp>  // refused
#include "../util/common.hpp"

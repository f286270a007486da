// A private header of its own, though another component has one of the same name.
#include "util/common.hpp"
#include "td_mid/mid.hpp"

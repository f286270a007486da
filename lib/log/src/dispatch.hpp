#pragma once
#include <string_view>

#include "tdlib/log/log.hpp"

namespace tdlib::log::detail {
// True when any installed output would keep a span of this level and target.
bool span_enabled(Level level, std::string_view target) noexcept;
}  // namespace tdlib::log::detail

#pragma once
#include <cstdint>
#include <string_view>

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace tdlib::log::detail {
// True when any installed output would keep a span of this level and target.
bool span_enabled(Level level, std::string_view target) noexcept;
// The installed outputs that follow spans of this level and target, one bit per output.
std::uint64_t span_followers(Level level, std::string_view target) noexcept;
void notify_span_open(const SpanData& span, std::uint64_t followers) noexcept;
void notify_span_close(const SpanData& span, std::uint64_t followers) noexcept;
}  // namespace tdlib::log::detail

#pragma once
// The daemon's log profiles and the filters built from them and from the environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/log/filter.hpp"

namespace td_observability {

using tdlib::log::Filter;

enum class LogProfile { Dev, Prod, DebugClipboard, Cli };

std::string_view to_string(LogProfile p) noexcept;

// The 22 directives that quieten libraries, in their fixed order.
const std::vector<std::string>& noise_directives();

// TD_LOG_PROFILE, compared exactly; anything else (or unset) is Prod.
LogProfile log_profile_from_env();
LogProfile log_profile_from(std::optional<std::string_view> value);

// The profile's directive list joined with ",".
std::string profile_directives(LogProfile p);
Filter profile_filter(LogProfile p);

// TD_LOG: nullopt when unset or holding an invalid directive; the empty value lets nothing through.
std::optional<Filter> filter_from_env();
std::optional<Filter> filter_from(std::optional<std::string_view> value);

// The export filter: "info", the noise directives, then the entries of TD_OTLP_EXTRA.
Filter otlp_filter();
std::string otlp_directives(std::optional<std::string_view> extra);

Filter console_filter(LogProfile p);
Filter file_filter(LogProfile p);

}  // namespace td_observability

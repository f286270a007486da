#pragma once
// The version of this build, in Semantic Versioning 2.0.0 form. One constant for every place that
// names the build: the upgrade cursor, the local API's health answer and description document,
// telemetry and error reports.
#include <string_view>

namespace td_core {

inline constexpr std::string_view kBuildVersion = "0.6.0";

}  // namespace td_core

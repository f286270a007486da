#pragma once
// OTLP/HTTP protobuf bodies: ExportTraceServiceRequest and ExportLogsServiceRequest, with one
// resource and one instrumentation scope each.

#include <span>
#include <string>

#include "tdlib/otlp/model.hpp"

namespace tdlib::otlp {

std::string encode_traces(const Resource& resource, const InstrumentationScope& scope, std::span<const Span> spans);
std::string encode_logs(const Resource& resource, const InstrumentationScope& scope, std::span<const LogRecord> records);

}  // namespace tdlib::otlp

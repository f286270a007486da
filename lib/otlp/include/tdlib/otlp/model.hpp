/*
 * Holds spans, log records and their attributes as plain data, which the encoder reads without
 * changing. A span or a log record carries its own attributes, while the resource and the scope
 * are passed to the encoder once for a whole batch. Optional members tell an absent value from an
 * empty one, and counts or times left at zero are not written.
 */
#pragma once
// The OpenTelemetry data we export: spans with events, log records, and the resource that
// describes the process. Plain values; encoding is in protobuf.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tdlib::otlp {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// A type of its own keeps raw bytes apart from text in AnyValue, since the encoder picks the field
// by type.
struct Bytes {
    std::vector<std::uint8_t> data;
    // KeyValue's defaulted comparison depends on this one, because a variant compares only if its
    // alternatives do.
    bool operator==(const Bytes&) const = default;
};

using AnyValue = std::variant<std::string, bool, std::int64_t, double, Bytes>;

struct KeyValue {
    std::string key;
    AnyValue value;
    bool operator==(const KeyValue&) const = default;
};

struct Resource {
    std::vector<KeyValue> attributes;
};

struct InstrumentationScope {
    std::string name;
    std::string version;
};

// These numbers are written to the wire as they are, so changing one changes what the collector
// reads.
enum class SpanKind : std::int32_t { Unspecified = 0, Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode : std::int32_t { Unset = 0, Ok = 1, Error = 2 };

struct SpanEvent {
    std::uint64_t time_unix_nano = 0;
    std::string name;
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
};

struct Span {
    TraceId trace_id{};
    SpanId span_id{};
    // Empty for a root span; the encoder then leaves the field out.
    std::optional<SpanId> parent_span_id;
    std::string name;
    SpanKind kind = SpanKind::Internal;
    std::uint64_t start_time_unix_nano = 0;
    std::uint64_t end_time_unix_nano = 0;
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
    std::vector<SpanEvent> events;
    std::uint32_t dropped_events_count = 0;
    StatusCode status_code = StatusCode::Unset;
    std::string status_message;
    std::uint32_t flags = 1;  // sampled
};

// Severity numbers of the log data model: TRACE=1, DEBUG=5, INFO=9, WARN=13, ERROR=17.
struct LogRecord {
    std::uint64_t time_unix_nano = 0;
    std::uint64_t observed_time_unix_nano = 0;
    std::int32_t severity_number = 0;
    std::string severity_text;
    // An empty optional writes no body, whereas an empty string inside it is still written as a
    // string value.
    std::optional<AnyValue> body;
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
    std::optional<TraceId> trace_id;
    std::optional<SpanId> span_id;
    std::uint32_t flags = 0;
};

}  // namespace tdlib::otlp

/*
 * Turns spans and log records into protobuf request bodies by hand, without generated classes. The
 * encode functions open the outer messages, and the write helpers fill them through nested Writer
 * objects whose bytes are copied into the parent once complete. Plain scalar fields are left out
 * at zero, as proto3 does for defaults, but values inside AnyValue are written even when zero or
 * empty. The field numbers are the wire contract with the collector, so they must not be changed.
 */
#include "tdlib/otlp/protobuf.hpp"

#include <cstring>

namespace tdlib::otlp {
namespace {

// Minimal protobuf writer: varints, fixed-width values and length-delimited fields.
class Writer {
public:
    std::string out;

    // Writes seven bits at a time, lowest first, with the high bit set while more follow: 300
    // becomes 0xAC 0x02, and zero is a single 0x00.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    // The key packs the field number above three bits of wire type: field 1 with type 2 is 0x0A.
    // From field 16 on it needs two bytes, so field 16 with type 5 (133) is 0x85 0x01.
    void tag(std::uint32_t field, std::uint32_t wire) { varint((static_cast<std::uint64_t>(field) << 3) | wire); }
    void uint_field(std::uint32_t field, std::uint64_t v) {
        if (v == 0) return;
        tag(field, 0);
        varint(v);
    }
    void int_field(std::uint32_t field, std::int64_t v) {
        if (v == 0) return;
        tag(field, 0);
        // The cast sign-extends, as protobuf expects for int32 and int64, so a negative number
        // takes ten bytes.
        varint(static_cast<std::uint64_t>(v));
    }
    // Writes false as well, because it serves AnyValue, where a missing field would mean no value
    // rather than false.
    void bool_field(std::uint32_t field, bool v) {
        tag(field, 0);
        varint(v ? 1 : 0);
    }
    void fixed64(std::uint32_t field, std::uint64_t v) {
        if (v == 0) return;
        tag(field, 1);
        // Shifting gives little-endian order whatever the host's byte order.
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void fixed32(std::uint32_t field, std::uint32_t v) {
        if (v == 0) return;
        tag(field, 5);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void double_field(std::uint32_t field, double v) {
        tag(field, 1);
        std::uint64_t bits;
        // Copies the bit pattern without breaking the aliasing rules; zero is written too, for the
        // same reason as in bool_field.
        std::memcpy(&bits, &v, sizeof bits);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    void bytes(std::uint32_t field, std::string_view data) {
        tag(field, 2);
        varint(data.size());
        out.append(data);
    }
    void nonempty_bytes(std::uint32_t field, std::string_view data) {
        if (!data.empty()) bytes(field, data);
    }
    // The length goes before the content, so the inner message is built in full first. If fill
    // writes nothing, the field still appears with length zero, which marks the message as
    // present.
    template <class Fn>
    void message(std::uint32_t field, Fn&& fill) {
        Writer inner;
        fill(inner);
        bytes(field, inner.out);
    }
};

template <std::size_t N>
std::string_view raw(const std::array<std::uint8_t, N>& a) {
    // The view points into the array and copies nothing, so the array must outlive it.
    return {reinterpret_cast<const char*>(a.data()), N};
}

// AnyValue: string_value=1, bool_value=2, int_value=3, double_value=4, bytes_value=7.
void write_any(Writer& w, const AnyValue& v) {
    // The alternative held picks the field number. The integer case writes its tag and varint
    // directly, since int_field would drop a zero. Bytes is the final else, so a type added to the
    // variant needs its own branch.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) w.bytes(1, x);
            else if constexpr (std::is_same_v<T, bool>) w.bool_field(2, x);
            else if constexpr (std::is_same_v<T, std::int64_t>) { w.tag(3, 0); w.varint(static_cast<std::uint64_t>(x)); }
            else if constexpr (std::is_same_v<T, double>) w.double_field(4, x);
            else w.bytes(7, std::string_view(reinterpret_cast<const char*>(x.data.data()), x.data.size()));
        },
        v);
}

// KeyValue: key=1, value=2.
void write_attributes(Writer& w, std::uint32_t field, const std::vector<KeyValue>& attrs) {
    // A repeated field is one entry per element under the same number, so an empty list writes
    // nothing.
    for (const auto& kv : attrs) {
        w.message(field, [&](Writer& m) {
            m.bytes(1, kv.key);
            m.message(2, [&](Writer& v) { write_any(v, kv.value); });
        });
    }
}

// Resource: attributes=1. InstrumentationScope: name=1, version=2.
void write_resource(Writer& w, const Resource& r) {
    // A resource without attributes still comes out as an empty message, 0x0A 0x00.
    w.message(1, [&](Writer& m) { write_attributes(m, 1, r.attributes); });
}
void write_scope(Writer& w, const InstrumentationScope& s) {
    w.message(1, [&](Writer& m) {
        m.nonempty_bytes(1, s.name);
        m.nonempty_bytes(2, s.version);
    });
}

// Span: trace_id=1, span_id=2, parent_span_id=4, name=5, kind=6, start=7 (fixed64), end=8
// (fixed64), attributes=9, dropped_attributes_count=10, events=11, dropped_events_count=12,
// status=15 (message=2, code=3), flags=16 (fixed32).
void write_span(Writer& w, const Span& s) {
    // The ids go out as raw bytes, sixteen and eight of them, not as hex text.
    w.bytes(1, raw(s.trace_id));
    w.bytes(2, raw(s.span_id));
    if (s.parent_span_id) w.bytes(4, raw(*s.parent_span_id));
    w.bytes(5, s.name);
    w.int_field(6, static_cast<std::int64_t>(s.kind));
    w.fixed64(7, s.start_time_unix_nano);
    w.fixed64(8, s.end_time_unix_nano);
    write_attributes(w, 9, s.attributes);
    w.uint_field(10, s.dropped_attributes_count);
    for (const auto& e : s.events) {
        // Span.Event: time_unix_nano=1 (fixed64), name=2, attributes=3, dropped_attributes_count=4.
        w.message(11, [&](Writer& m) {
            m.fixed64(1, e.time_unix_nano);
            m.bytes(2, e.name);
            write_attributes(m, 3, e.attributes);
            m.uint_field(4, e.dropped_attributes_count);
        });
    }
    w.uint_field(12, s.dropped_events_count);
    // An unset status without a message is left out entirely. With a message but no code, only the
    // message is written, because int_field skips zero.
    if (s.status_code != StatusCode::Unset || !s.status_message.empty()) {
        w.message(15, [&](Writer& m) {
            m.nonempty_bytes(2, s.status_message);
            m.int_field(3, static_cast<std::int64_t>(s.status_code));
        });
    }
    // The default flags value 1 is written as 0x85 0x01, then 01 00 00 00.
    w.fixed32(16, s.flags);
}

// LogRecord: time_unix_nano=1 (fixed64), severity_number=2, severity_text=3, body=5,
// attributes=6, dropped_attributes_count=7, flags=8 (fixed32), trace_id=9, span_id=10,
// observed_time_unix_nano=11 (fixed64).
void write_log(Writer& w, const LogRecord& r) {
    w.fixed64(1, r.time_unix_nano);
    w.int_field(2, r.severity_number);
    w.nonempty_bytes(3, r.severity_text);
    // Tests for presence, not content, so a body holding false or an empty string is still sent.
    if (r.body) w.message(5, [&](Writer& m) { write_any(m, *r.body); });
    write_attributes(w, 6, r.attributes);
    w.uint_field(7, r.dropped_attributes_count);
    w.fixed32(8, r.flags);
    if (r.trace_id) w.bytes(9, raw(*r.trace_id));
    if (r.span_id) w.bytes(10, raw(*r.span_id));
    // Comes last because its number is 11; the fields are written in ascending order.
    w.fixed64(11, r.observed_time_unix_nano);
}

}  // namespace

// ExportTraceServiceRequest: resource_spans=1. ResourceSpans: resource=1, scope_spans=2.
// ScopeSpans: scope=1, spans=2.
std::string encode_traces(const Resource& resource, const InstrumentationScope& scope, std::span<const Span> spans) {
    Writer w;
    w.message(1, [&](Writer& rs) {
        write_resource(rs, resource);
        rs.message(2, [&](Writer& ss) {
            write_scope(ss, scope);
            // Without spans the request still carries the resource and the scope.
            for (const auto& s : spans) ss.message(2, [&](Writer& m) { write_span(m, s); });
        });
    });
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // body would be copied.
    return std::move(w.out);
}

// ExportLogsServiceRequest: resource_logs=1. ResourceLogs: resource=1, scope_logs=2.
// ScopeLogs: scope=1, log_records=2.
std::string encode_logs(const Resource& resource, const InstrumentationScope& scope, std::span<const LogRecord> records) {
    Writer w;
    w.message(1, [&](Writer& rl) {
        write_resource(rl, resource);
        rl.message(2, [&](Writer& sl) {
            write_scope(sl, scope);
            // Records keep the order of the input, one log_records entry each.
            for (const auto& r : records) sl.message(2, [&](Writer& m) { write_log(m, r); });
        });
    });
    return std::move(w.out);
}

}  // namespace tdlib::otlp

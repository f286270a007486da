/*
 * Passes log events and spans on to OTLP span export, OTLP log records and an error-reporting
 * client. The two outputs that follow spans attach state at opening, keyed by their own address,
 * so both can follow one span without clashing; later events and the close look that state up,
 * skipping ancestors that have none. Span events collect in the state until the span closes, and
 * reported child spans collect in a shared transaction until its root closes. Report fields are
 * redacted here, whereas OTLP data is redacted later, in the providers' batch callbacks.
 */
#include "td_observability/outputs.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "redaction.hpp"

namespace td_observability {
namespace {

using tdlib::log::Level;
using tdlib::log::SpanData;

// The result is unsigned, so the time must not lie before 1970.
std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

double unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Also serves 128-bit integers, which std::to_string does not take. Digits are put in front from
// the lowest up, so 407 grows as "7", "07", "407"; the do loop makes 0 come out as "0". U must be
// unsigned, as a negative remainder would not map to a digit.
template <class U>
std::string decimal(U v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// Two lower-case digits per byte with leading zeros kept, so 0x0a becomes "0a" and a 16-byte id
// has 32 characters.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
    std::string out;
    out.reserve(2 * N);
    for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

// OTLP gives each severity a band of four numbers, such as 5 to 8 for DEBUG; each level maps to
// the first of its band.
std::int32_t severity_number(Level l) {
    switch (l) {
        case Level::Trace: return 1;
        case Level::Debug: return 5;
        case Level::Info: return 9;
        case Level::Warn: return 13;
        case Level::Error: return 17;
    }
    return 9;
}

const char* level_text(Level l) {
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    // The enumerator is the index, so Level must run from Trace as 0 to Error as 4, in the order
    // of this table.
    return names[static_cast<int>(l)];
}

// The nearest span of the chain starting at `s` that carries state of output `key`.
template <class State>
std::pair<const SpanData*, std::shared_ptr<State>> nearest_with(const SpanData* s, const void* key) {
    // The search includes s itself, so callers that want an ancestor pass the parent. The cast is
    // unchecked: one key must be used with one State type. The returned span pointer is borrowed
    // from the chain.
    for (; s != nullptr; s = s->parent.get()) {
        if (auto e = s->extension(key)) return {s, std::static_pointer_cast<State>(e)};
    }
    return {nullptr, nullptr};
}

// What the span export keeps with each span it follows.
struct ExportedSpan {
    // Set before the state is attached to the span and not changed afterwards, so it is read
    // without the lock. The mutex guards the events and their dropped count.
    bool sampled = false;
    std::mutex mu;
    std::vector<tdlib::otlp::SpanEvent> events;
    std::uint32_t dropped_events = 0;
};

// A transaction being gathered: its finished child spans, sent with the root when it closes.
struct Transaction {
    // Shared by the root and every reported span below it. The id is written before the
    // transaction is shared; the span list needs the lock because spans may close on different
    // threads.
    std::string trace_id;
    std::mutex mu;
    std::vector<tdlib::report::SpanRecord> spans;
};

struct ReportedSpan {
    std::shared_ptr<Transaction> transaction;
    // True for the span that created the transaction; its close is what sends it.
    bool root = false;
};

// Fields as text, sensitive ones replaced.
nlohmann::ordered_json redacted_data(const std::vector<tdlib::log::OwnedField>& fields) {
    // Starting from an explicit object makes an empty field list come out as {} and not as null.
    // With a repeated name the last value wins.
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    for (const auto& f : fields) data[f.name] = is_sensitive_key(f.name) ? std::string(REDACTED) : value_text(f.value);
    return data;
}

}  // namespace

tdlib::otlp::AnyValue to_any_value(const tdlib::log::Value& v) {
    return std::visit(
        [](const auto& x) -> tdlib::otlp::AnyValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                          std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
                return x;
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                // OTLP integers are signed 64-bit: 9223372036854775807 stays a number, and
                // 9223372036854775808 becomes text.
                if (x <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(x);
                return decimal(x);
            } else if constexpr (std::is_same_v<T, tdlib::log::i128>) {
                if (x >= INT64_MIN && x <= INT64_MAX) return static_cast<std::int64_t>(x);
                // The magnitude is computed in unsigned arithmetic, because negating the smallest
                // i128 directly would overflow.
                if (x < 0) return "-" + decimal(static_cast<tdlib::log::u128>(0) - static_cast<tdlib::log::u128>(x));
                return decimal(static_cast<tdlib::log::u128>(x));
            } else if constexpr (std::is_same_v<T, tdlib::log::u128>) {
                if (x <= static_cast<tdlib::log::u128>(INT64_MAX)) return static_cast<std::int64_t>(x);
                return decimal(x);
            } else if constexpr (std::is_same_v<T, tdlib::log::Bytes>) {
                return tdlib::otlp::Bytes{x.data};
            } else {
                return x.text;  // Display, Debug, ErrorValue
            }
        },
        v);
}

// Goes through to_any_value, so oversized integers get the same decimal text as in the export.
// Byte values show their length alone, for example "<16 bytes>".
std::string value_text(const tdlib::log::Value& v) {
    auto any = to_any_value(v);
    if (auto* s = std::get_if<std::string>(&any)) return *s;
    if (auto* b = std::get_if<bool>(&any)) return *b ? "true" : "false";
    if (auto* i = std::get_if<std::int64_t>(&any)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&any)) return fmt::format("{}", *d);
    return fmt::format("<{} bytes>", std::get<tdlib::otlp::Bytes>(any).data.size());
}

// ---- span export ----------------------------------------------------------------------------

SpanExportOutput::SpanExportOutput(tdlib::log::Filter filter, std::shared_ptr<TracerProvider> provider)
    : Output(std::move(filter)), provider_(std::move(provider)) {}

void SpanExportOutput::on_span_open(const SpanData& span) {
    std::optional<bool> parent_sampled;
    // The search starts at the parent and passes over spans this output does not follow. With no
    // followed ancestor the value stays empty, and the sampler treats the span as a root.
    if (auto [parent, state] = nearest_with<ExportedSpan>(span.parent.get(), this); state) parent_sampled = state->sampled;
    auto state = std::make_shared<ExportedSpan>();
    state->sampled = provider_->sampler().should_sample(span.trace_id, parent_sampled);
    // State is attached even to an unsampled span, so that its descendants find the negative
    // decision and can inherit it.
    span.set_extension(this, std::move(state));
}

void SpanExportOutput::on_event(const tdlib::log::Event& e) {
    // An event inside a span that is not followed lands on the nearest followed ancestor; with
    // none, or an unsampled one, it is dropped.
    auto [span, state] = nearest_with<ExportedSpan>(e.span.get(), this);
    if (!state || !state->sampled) return;
    tdlib::otlp::SpanEvent ev;
    ev.time_unix_nano = unix_nanos(std::chrono::system_clock::now());
    ev.name = e.message ? std::string(*e.message) : std::string("event");
    // Level and target come first so that they survive when on_end cuts the list. They count
    // towards the limit: with 128, there is room for 126 fields.
    ev.attributes.push_back({"level", std::string(level_text(e.level))});
    ev.attributes.push_back({"target", std::string(e.target)});
    for (const auto& f : e.fields) {
        // A field named "message" carries the event's text (the panic event does that).
        if (f.name == "message") ev.name = value_text(f.value);
        else ev.attributes.push_back({std::string(f.name), to_any_value(f.value)});
    }
    // The event is built before the lock is taken, so threads logging in the same span wait for no
    // more than the append.
    std::lock_guard lk(state->mu);
    // A long-lived span must not grow without bound: beyond the limit only the count is kept.
    if (state->events.size() >= provider_->limits().events) {
        ++state->dropped_events;
        return;
    }
    state->events.push_back(std::move(ev));
}

void SpanExportOutput::on_span_close(const SpanData& span, std::chrono::system_clock::time_point end) {
    auto state = std::static_pointer_cast<ExportedSpan>(span.extension(this));
    if (!state || !state->sampled) return;
    tdlib::otlp::Span out;
    out.trace_id = span.trace_id;
    out.span_id = span.span_id;
    // Links to the nearest followed ancestor. If A and C are followed and B between them is not, C
    // names A as its parent.
    if (auto [parent, parent_state] = nearest_with<ExportedSpan>(span.parent.get(), this); parent) {
        out.parent_span_id = parent->span_id;
    }
    out.name = span.name;
    out.kind = tdlib::otlp::SpanKind::Internal;
    out.start_time_unix_nano = unix_nanos(span.start_time);
    out.end_time_unix_nano = unix_nanos(end);
    out.attributes.push_back({"target", span.target});
    // Fields are read at the close, so the export shows what the span holds by then.
    for (const auto& f : span.fields()) out.attributes.push_back({f.name, to_any_value(f.value)});
    {
        std::lock_guard lk(state->mu);
        out.events = std::move(state->events);
        // on_end adds its own cuts to this count, so it has to be set before the hand-over.
        out.dropped_events_count = state->dropped_events;
    }
    provider_->on_end(std::move(out));
}

// ---- log-record export ----------------------------------------------------------------------

LogExportOutput::LogExportOutput(tdlib::log::Filter filter, std::shared_ptr<LoggerProvider> provider)
    : Output(std::move(filter)), provider_(std::move(provider)) {}

void LogExportOutput::on_event(const tdlib::log::Event& e) {
    tdlib::otlp::LogRecord r;
    r.time_unix_nano = unix_nanos(std::chrono::system_clock::now());
    r.observed_time_unix_nano = r.time_unix_nano;
    r.severity_number = severity_number(e.level);
    r.severity_text = level_text(e.level);
    std::string body = e.message ? std::string(*e.message) : std::string();
    r.attributes.push_back({"target", std::string(e.target)});
    for (const auto& f : e.fields) {
        // A "message" field replaces the body and is not repeated as an attribute. An event with
        // neither kind of message gets an empty body.
        if (f.name == "message") body = value_text(f.value);
        else r.attributes.push_back({std::string(f.name), to_any_value(f.value)});
    }
    r.body = body;
    // Takes the ids from the nearest followed span, searching outwards from the event's own.
    // Without one, the record goes out with its ids unset.
    for (const SpanData* s = e.span.get(); s != nullptr; s = s->parent.get()) {
        if (s->followed()) {
            r.trace_id = s->trace_id;
            r.span_id = s->span_id;
            break;
        }
    }
    provider_->emit(std::move(r));
}

// ---- error reporting ------------------------------------------------------------------------

ErrorReportOutput::ErrorReportOutput(std::shared_ptr<tdlib::report::Client> client)
    : Output(tdlib::log::Filter::parse_lenient("info")), client_(std::move(client)) {}

void ErrorReportOutput::on_event(const tdlib::log::Event& e) {
    // Checking enabled() first avoids building the field data for a client that would not use it.
    if (e.level < Level::Info || !client_->enabled()) return;
    std::string message = e.message ? std::string(*e.message) : std::string();
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    for (const auto& f : e.fields) {
        if (f.name == "message") {
            message = value_text(f.value);
            continue;
        }
        const std::string key(f.name);
        data[key] = is_sensitive_key(key) ? std::string(REDACTED) : value_text(f.value);
    }
    if (e.level == Level::Error) {
        tdlib::report::Event ev;
        ev.level = tdlib::report::Level::Error;
        ev.message = message;
        ev.logger = std::string(e.target);
        ev.extra = std::move(data);
        client_->capture_event(std::move(ev));
    } else {
        // Info and Warn are the levels that get this far, because lower ones returned at the top
        // and Error is handled above.
        client_->add_breadcrumb({tdlib::report::now_seconds(),
                                 e.level == Level::Warn ? tdlib::report::Level::Warning : tdlib::report::Level::Info,
                                 std::string(e.target), message, std::move(data)});
    }
}

void ErrorReportOutput::on_span_open(const SpanData& span) {
    // A span below INFO gets no state, so its children attach to the next reported ancestor above
    // it, or start a transaction of their own.
    if (span.level < Level::Info) return;
    auto state = std::make_shared<ReportedSpan>();
    if (auto [parent, parent_state] = nearest_with<ReportedSpan>(span.parent.get(), this); parent_state) {
        state->transaction = parent_state->transaction;
    } else {
        state->transaction = std::make_shared<Transaction>();
        // The whole transaction goes out under the trace id of its root span.
        state->transaction->trace_id = hex(span.trace_id);
        state->root = true;
    }
    span.set_extension(this, std::move(state));
}

void ErrorReportOutput::on_span_close(const SpanData& span, std::chrono::system_clock::time_point end) {
    auto state = std::static_pointer_cast<ReportedSpan>(span.extension(this));
    if (!state) return;
    tdlib::report::SpanRecord record;
    record.span_id = hex(span.span_id);
    if (auto [parent, parent_state] = nearest_with<ReportedSpan>(span.parent.get(), this); parent) {
        record.parent_span_id = hex(parent->span_id);
    }
    record.op = span.name;
    record.start_timestamp = unix_seconds(span.start_time);
    record.timestamp = unix_seconds(end);
    record.data = redacted_data(span.fields());
    auto& tx = *state->transaction;
    if (!state->root) {
        std::lock_guard lk(tx.mu);
        // Beyond kMaxSpansPerTransaction a child is left out without being counted. To be part of
        // the report, a child must close before its root does.
        if (tx.spans.size() < kMaxSpansPerTransaction) tx.spans.push_back(std::move(record));
        return;
    }
    tdlib::report::Transaction t;
    t.trace_id = tx.trace_id;
    t.root = std::move(record);
    {
        // Children on other threads may be adding their records, so the list is moved out under
        // the lock; the client is called after the lock is released.
        std::lock_guard lk(tx.mu);
        t.spans = std::move(tx.spans);
    }
    client_->capture_transaction(std::move(t));
}

}  // namespace td_observability

/*
 * Resolves environment variables into two OTLP exporters, one for spans and one for log records,
 * and runs each behind its own batch processor. init_otlp decides whether to export, resolves and
 * checks both configurations, and then builds the providers, so a bad setting comes back as an
 * error text before a batch processor exists. A finished span is trimmed in on_end and queued; a
 * log record is queued as it is. The batch callback redacts, encodes and posts, and a failed post
 * ends as a line on standard error without reaching the code that queued the data.
 */
#include "td_observability/otlp.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "redaction.hpp"
#include "tdlib/otlp/protobuf.hpp"

namespace td_observability {
namespace {

using namespace std::chrono_literals;

// An empty variable counts as unset, so clearing a signal's own variable makes its general
// counterpart or the default apply again.
std::optional<std::string> set_value(const EnvLookup& env, const char* name) {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// Accepts decimal digits alone, so "5s", "-1" and " 5" give nullopt. The limit of 19 characters
// rules out overflow: the largest such number, 9999999999999999999, still fits in 64 unsigned
// bits.
std::optional<std::uint64_t> parse_u64(const std::string& s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The value is a bare count of milliseconds. Unset, empty and unparsable text all give the
// fallback silently, while "0" is a valid value and gives zero.
std::chrono::milliseconds millis_var(const EnvLookup& env, const char* name, std::chrono::milliseconds fallback) {
    if (auto v = set_value(env, name)) {
        if (auto n = parse_u64(*v)) return std::chrono::milliseconds(*n);
    }
    return fallback;
}

// As a span limit, "0" means keep none, not unlimited, because on_end then resizes the list to
// zero.
std::size_t count_var(const EnvLookup& env, const char* name, std::size_t fallback) {
    if (auto v = set_value(env, name)) {
        if (auto n = parse_u64(*v)) return static_cast<std::size_t>(*n);
    }
    return fallback;
}

// The suffix brings its own leading slash. Trailing slashes of the base go first, so
// "/ingest/otlp/" and "/v1/traces" join as "/ingest/otlp/v1/traces" without a double slash.
std::string join_path(const std::string& base, std::string_view suffix) {
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + std::string(suffix);
}

// The proxy for an endpoint, from the usual variables (an HTTPS endpoint falls back to the HTTP
// proxy). The exporter bypasses it for loopback hosts.
std::optional<std::string> proxy_for(const EnvLookup& env, std::string_view url) {
    // The upper-case name wins over the lower-case one, here and for the HTTPS pair.
    auto http = set_value(env, "HTTP_PROXY");
    if (!http) http = set_value(env, "http_proxy");
    if (!url.starts_with("https:")) return http;
    auto https = set_value(env, "HTTPS_PROXY");
    if (!https) https = set_value(env, "https_proxy");
    return https ? https : http;
}

// Settles one signal's settings, with the signal's own variable ahead of the general one each
// time. The choice is between whole values: a signal's header list replaces the general list and
// is not merged with it.
std::variant<SignalConfig, std::string> signal_config(const EnvLookup& env, const std::string& general_endpoint,
                                                      const char* endpoint_var, std::string_view path,
                                                      const char* headers_var, const char* timeout_var,
                                                      const char* compression_var) {
    SignalConfig c;
    // A signal's own endpoint is used exactly as written, so it must already contain the full
    // path. The signal path is appended to the general endpoint alone.
    if (auto e = set_value(env, endpoint_var)) c.http.url = *e;
    else c.http.url = join_path(general_endpoint, path);
    // The proxy depends on the scheme of the final URL, so this has to follow the choice of
    // endpoint.
    c.http.proxy = proxy_for(env, c.http.url);
    auto headers_text = set_value(env, headers_var);
    if (!headers_text) headers_text = set_value(env, "OTEL_EXPORTER_OTLP_HEADERS");
    if (headers_text) {
        auto parsed = tdlib::otlp::parse_headers(*headers_text);
        // The error text leaves out the list itself, since header values often carry credentials.
        if (!parsed) return std::string("invalid header list");
        c.http.headers = std::move(*parsed);
    }
    // The inner call supplies the fallback, so an unparsable signal value also drops to the
    // general one: "5s" for traces with a general value of 3000 gives 3000 ms. With neither
    // usable, it is 10 s.
    c.http.timeout = millis_var(env, timeout_var, millis_var(env, "OTEL_EXPORTER_OTLP_TIMEOUT", 10s));
    c.compression = set_value(env, compression_var);
    if (!c.compression) c.compression = set_value(env, "OTEL_EXPORTER_OTLP_COMPRESSION");
    return c;
}

// Checks a signal's exporter before it is built: the endpoint and headers, and compression,
// which this exporter does not offer.
std::optional<std::string> exporter_build_error(const SignalConfig& c) {
    // Both an unset value and "none" mean plain bodies. Any other value, such as "gzip", stops the
    // set-up with an error instead of being ignored.
    if (c.compression && *c.compression != "none") {
        return fmt::format("compression {:?} is not supported by this exporter", *c.compression);
    }
    return tdlib::otlp::validate_config(c.http);
}

// Export failures go to standard error, at most once a minute, never into the export itself.
void report_export_failure(const std::string& what) {
    // Half the minimum keeps now_s - last from overflowing on the first call, yet is far enough
    // back for the first failure to be reported at once. The variable is shared by both signals,
    // so a span failure also silences log failures for the next minute.
    static std::atomic<std::int64_t> last_report_s{std::numeric_limits<std::int64_t>::min() / 2};
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    auto last = last_report_s.load();
    // When both export threads get here together, the exchange succeeds for one of them; the other
    // sees a changed value and returns without writing.
    if (now_s - last < 60 || !last_report_s.compare_exchange_strong(last, now_s)) return;
    std::string line = "[td-observability] OTLP " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

tdlib::otlp::InstrumentationScope export_scope() { return {"td-observability", std::string(SERVICE_VERSION)}; }

}  // namespace

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        // The text is copied out at once, because the pointer from getenv may stop being valid
        // when the environment is changed later.
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

// Traces are resolved before logs, so when both are wrong the caller sees the span exporter's
// error.
std::variant<OtlpConfig, std::string> resolve_config(const EnvLookup& env) {
    OtlpConfig out;
    auto general = set_value(env, "OTEL_EXPORTER_OTLP_ENDPOINT");
    out.endpoint = general ? *general : std::string(DEFAULT_OTLP_ENDPOINT);
    auto traces = signal_config(env, out.endpoint, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "/v1/traces",
                                "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
                                "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION");
    if (auto* e = std::get_if<std::string>(&traces)) return "build OTLP span exporter: " + *e;
    auto logs = signal_config(env, out.endpoint, "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "/v1/logs",
                              "OTEL_EXPORTER_OTLP_LOGS_HEADERS", "OTEL_EXPORTER_OTLP_LOGS_TIMEOUT",
                              "OTEL_EXPORTER_OTLP_LOGS_COMPRESSION");
    if (auto* e = std::get_if<std::string>(&logs)) return "build OTLP log exporter: " + *e;
    out.traces = std::get<SignalConfig>(std::move(traces));
    out.logs = std::get<SignalConfig>(std::move(logs));
    return out;
}

tdlib::otlp::Resource build_resource(const std::optional<std::string>& device_id) {
    tdlib::otlp::Resource r;
    r.attributes = {
        {"service.name", std::string(SERVICE_NAME)},
        {"service.version", std::string(SERVICE_VERSION)},
        {"os.type", std::string("linux")},
        {"deployment.environment.name", std::string("production")},
    };
    // The same id goes out under two keys. Without a device id both are left out, not sent empty.
    if (device_id) {
        r.attributes.push_back({"service.instance.id", *device_id});
        r.attributes.push_back({"device_id", *device_id});
    }
    return r;
}

// parent_sampled is empty for a span without a followed ancestor. The three ParentBased kinds obey
// the parent when there is one; the other kinds ignore it.
bool Sampler::should_sample(const tdlib::otlp::TraceId& trace_id, std::optional<bool> parent_sampled) const {
    auto by_ratio = [&] {
        if (ratio >= 1.0) return true;
        if (ratio <= 0.0) return false;
        std::uint64_t low = 0;
        // Reads the last eight bytes of the trace id as a big-endian number. Its top 53 bits,
        // which a double holds exactly, are compared with ratio * 2^53. For ratio 0.25 the
        // threshold is 2^51: a byte 8 of 0x3f is sampled, 0x40 is not. Since the trace id alone
        // decides, spans of one trace get the same answer.
        for (int i = 8; i < 16; ++i) low = (low << 8) | trace_id[static_cast<std::size_t>(i)];
        return static_cast<double>(low >> 11) < ratio * static_cast<double>(1ULL << 53);
    };
    switch (kind) {
        case SamplerKind::AlwaysOn: return true;
        case SamplerKind::AlwaysOff: return false;
        case SamplerKind::TraceIdRatio: return by_ratio();
        case SamplerKind::ParentBasedAlwaysOn: return parent_sampled.value_or(true);
        case SamplerKind::ParentBasedAlwaysOff: return parent_sampled.value_or(false);
        case SamplerKind::ParentBasedTraceIdRatio: return parent_sampled ? *parent_sampled : by_ratio();
    }
    return true;
}

// Names are matched exactly, and an unknown or misspelt one gives the parent-based always-on
// sampler without an error.
Sampler sampler_from_env(const EnvLookup& env) {
    Sampler s;
    const auto name = set_value(env, "OTEL_TRACES_SAMPLER").value_or("parentbased_always_on");
    if (name == "always_on") s.kind = SamplerKind::AlwaysOn;
    else if (name == "always_off") s.kind = SamplerKind::AlwaysOff;
    else if (name == "traceidratio") s.kind = SamplerKind::TraceIdRatio;
    else if (name == "parentbased_always_off") s.kind = SamplerKind::ParentBasedAlwaysOff;
    else if (name == "parentbased_traceidratio") s.kind = SamplerKind::ParentBasedTraceIdRatio;
    else s.kind = SamplerKind::ParentBasedAlwaysOn;
    if (auto arg = set_value(env, "OTEL_TRACES_SAMPLER_ARG")) {
        char* end = nullptr;
        const double r = std::strtod(arg->c_str(), &end);
        // The whole text must be a number from 0 to 1, otherwise the ratio stays 1.0: "0.5x",
        // "1.5" and "nan" are all refused. The empty string, which would pass here as 0, was
        // already removed by set_value.
        if (end != nullptr && *end == '\0' && r >= 0.0 && r <= 1.0) s.ratio = r;
    }
    return s;
}

SpanLimits limits_from_env(const EnvLookup& env) {
    return {count_var(env, "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", 128), count_var(env, "OTEL_SPAN_EVENT_COUNT_LIMIT", 128),
            count_var(env, "OTEL_SPAN_LINK_COUNT_LIMIT", 128)};
}

// Everything the export thread reads is a member, declared before the processor that runs the
// thread: the providers live until the process ends, so their thread can still be exporting while
// the exit handlers destroy static objects.
struct TracerProvider::Impl {
    tdlib::otlp::Resource resource;
    tdlib::otlp::InstrumentationScope scope = export_scope();
    tdlib::otlp::HttpExporter exporter;
    // Must stay the last member: it is then constructed after, and destroyed before, the exporter,
    // resource and scope its callback uses.
    tdlib::otlp::BatchProcessor<tdlib::otlp::Span> batch;

    // The callback captures this, so an Impl must keep its address; the provider holds it through
    // a unique_ptr for its whole life.
    Impl(tdlib::otlp::Resource r, SignalConfig c, tdlib::otlp::BatchConfig b)
        : resource(std::move(r)),
          exporter(std::move(c.http)),
          batch(b, [this](std::vector<tdlib::otlp::Span>& spans) {
              // Every batch is redacted before it is encoded.
              for (auto& s : spans) redact_span(s);
              // A batch that fails to post is reported and not queued again here.
              if (auto err = exporter.post(tdlib::otlp::encode_traces(resource, scope, spans))) {
                  report_export_failure("span " + *err);
              }
          }) {}
};

TracerProvider::TracerProvider(tdlib::otlp::Resource resource, SignalConfig config, tdlib::otlp::BatchConfig batch,
                               Sampler sampler, SpanLimits limits)
    : impl_(std::make_unique<Impl>(std::move(resource), std::move(config), batch)), sampler_(sampler), limits_(limits) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header merely
// declares.
TracerProvider::~TracerProvider() = default;

void TracerProvider::on_end(tdlib::otlp::Span span) {
    // The first entries are kept and the rest counted: 130 attributes under a limit of 128 leave
    // 128 and add 2 to the dropped count.
    if (span.attributes.size() > limits_.attributes) {
        span.dropped_attributes_count += static_cast<std::uint32_t>(span.attributes.size() - limits_.attributes);
        span.attributes.resize(limits_.attributes);
    }
    if (span.events.size() > limits_.events) {
        // Adds to the count instead of setting it, since SpanExportOutput may already have counted
        // events it refused while the span was open.
        span.dropped_events_count += static_cast<std::uint32_t>(span.events.size() - limits_.events);
        span.events.resize(limits_.events);
    }
    // The attribute limit applies to each remaining event separately. Doing this after the event
    // list is cut avoids work on events that are dropped anyway.
    for (auto& e : span.events) {
        if (e.attributes.size() > limits_.attributes) {
            e.dropped_attributes_count += static_cast<std::uint32_t>(e.attributes.size() - limits_.attributes);
            e.attributes.resize(limits_.attributes);
        }
    }
    impl_->batch.enqueue(std::move(span));
}

void TracerProvider::force_flush() { impl_->batch.force_flush(); }
void TracerProvider::shutdown() { impl_->batch.shutdown(); }

struct LoggerProvider::Impl {
    tdlib::otlp::Resource resource;
    tdlib::otlp::InstrumentationScope scope = export_scope();
    tdlib::otlp::HttpExporter exporter;
    tdlib::otlp::BatchProcessor<tdlib::otlp::LogRecord> batch;

    Impl(tdlib::otlp::Resource r, SignalConfig c, tdlib::otlp::BatchConfig b)
        : resource(std::move(r)),
          exporter(std::move(c.http)),
          batch(b, [this](std::vector<tdlib::otlp::LogRecord>& records) {
              // Log records carry the same kinds of fields as spans: redact them the same way.
              for (auto& r : records) redact_log_record(r);
              if (auto err = exporter.post(tdlib::otlp::encode_logs(resource, scope, records))) {
                  report_export_failure("log " + *err);
              }
          }) {}
};

LoggerProvider::LoggerProvider(tdlib::otlp::Resource resource, SignalConfig config, tdlib::otlp::BatchConfig batch)
    : impl_(std::make_unique<Impl>(std::move(resource), std::move(config), batch)) {}

LoggerProvider::~LoggerProvider() = default;

void LoggerProvider::emit(tdlib::otlp::LogRecord record) { impl_->batch.enqueue(std::move(record)); }
void LoggerProvider::force_flush() { impl_->batch.force_flush(); }
void LoggerProvider::shutdown() { impl_->batch.shutdown(); }

OtlpInitResult init_otlp(std::string_view profile_name, const std::optional<std::string>& device_id,
                         bool telemetry_enabled, const EnvLookup& env) {
    // The telemetry switch is honoured for the "prod" profile alone; the other profiles continue
    // whatever its value. The environment has not been read yet, so a bad setting cannot cause an
    // error while export is off.
    if (profile_name == "prod" && !telemetry_enabled) return std::monostate{};
    auto config = resolve_config(env);
    if (auto* err = std::get_if<std::string>(&config)) return *err;
    auto& c = std::get<OtlpConfig>(config);
    if (auto err = exporter_build_error(c.traces)) return "build OTLP span exporter: " + *err;
    if (auto err = exporter_build_error(c.logs)) return "build OTLP log exporter: " + *err;

    const auto resource = build_resource(device_id);
    tdlib::otlp::BatchConfig span_batch{16384, 2048, millis_var(env, "OTEL_BSP_SCHEDULE_DELAY", 5000ms)};
    const auto span_export_timeout = millis_var(env, "OTEL_BSP_EXPORT_TIMEOUT", 30000ms);
    // The span time-out is the smaller of the two settings: an exporter time-out of 60000 with the
    // default 30000 here gives 30000 ms. This must come before the shutdown time-out is copied
    // from it below.
    if (c.traces.http.timeout > span_export_timeout) c.traces.http.timeout = span_export_timeout;
    tdlib::otlp::BatchConfig log_batch{16384, 2048, millis_var(env, "OTEL_BLRP_SCHEDULE_DELAY", 1000ms)};
    // What is left at a stop gets one export time-out.
    span_batch.shutdown_timeout = c.traces.http.timeout;
    // Log records have no such cap, so their stop can wait for the full exporter time-out.
    log_batch.shutdown_timeout = c.logs.http.timeout;

    OtlpProviders providers;
    providers.tracer = std::make_shared<TracerProvider>(resource, c.traces, span_batch, sampler_from_env(env),
                                                        limits_from_env(env));
    providers.logger = std::make_shared<LoggerProvider>(resource, c.logs, log_batch);
    return providers;
}

}  // namespace td_observability

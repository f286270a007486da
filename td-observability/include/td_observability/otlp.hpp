#pragma once
// The OTLP export of spans and log records: whether it runs, where it sends, the resource that
// describes the daemon, sampling and limits, and the two providers with their batch threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "td_core/build_version.hpp"
#include "tdlib/otlp/exporter.hpp"
#include "tdlib/otlp/model.hpp"

namespace td_observability {

// Nothing leaves the machine by default: the collector is expected on loopback.
inline constexpr std::string_view DEFAULT_OTLP_ENDPOINT = "https://127.0.0.1:4318/ingest/otlp";
inline constexpr std::string_view SERVICE_NAME = "tandrel-desktop";
inline constexpr std::string_view SERVICE_VERSION = td_core::kBuildVersion;

// Reads an environment variable; nullopt when unset. Injectable for tests.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// The resolved configuration of one signal's exporter.
struct SignalConfig {
    tdlib::otlp::HttpExporterConfig http;
    std::optional<std::string> compression;
};

struct OtlpConfig {
    SignalConfig traces;
    SignalConfig logs;
    // The general endpoint after the default was applied (kept in-process, never written back
    // to the environment).
    std::string endpoint;
};

// Endpoint, header, time-out and compression resolution; an error text when a header list
// cannot be parsed.
std::variant<OtlpConfig, std::string> resolve_config(const EnvLookup& env);

tdlib::otlp::Resource build_resource(const std::optional<std::string>& device_id);

enum class SamplerKind { AlwaysOn, AlwaysOff, TraceIdRatio, ParentBasedAlwaysOn, ParentBasedAlwaysOff, ParentBasedTraceIdRatio };

struct SpanLimits {
    std::size_t attributes = 128;
    std::size_t events = 128;
    std::size_t links = 128;
};

struct Sampler {
    SamplerKind kind = SamplerKind::ParentBasedAlwaysOn;
    double ratio = 1.0;
    // Whether a new span is recorded and exported.
    bool should_sample(const tdlib::otlp::TraceId& trace_id, std::optional<bool> parent_sampled) const;
};

Sampler sampler_from_env(const EnvLookup& env);
SpanLimits limits_from_env(const EnvLookup& env);

class TracerProvider {
public:
    TracerProvider(tdlib::otlp::Resource resource, SignalConfig config, tdlib::otlp::BatchConfig batch, Sampler sampler,
                   SpanLimits limits);
    ~TracerProvider();
    const Sampler& sampler() const { return sampler_; }
    const SpanLimits& limits() const { return limits_; }
    // Applies the limits and queues the finished span without waiting (dropped when full).
    void on_end(tdlib::otlp::Span span);
    void force_flush();
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Sampler sampler_;
    SpanLimits limits_;
};

class LoggerProvider {
public:
    LoggerProvider(tdlib::otlp::Resource resource, SignalConfig config, tdlib::otlp::BatchConfig batch);
    ~LoggerProvider();
    void emit(tdlib::otlp::LogRecord record);
    void force_flush();
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct OtlpProviders {
    std::shared_ptr<TracerProvider> tracer;
    std::shared_ptr<LoggerProvider> logger;
};

// Result of `init_otlp`: the providers, nothing (export off), or an error text.
using OtlpInitResult = std::variant<OtlpProviders, std::monostate, std::string>;

// `profile_name` is one of "dev", "prod", "debug_clipboard", "cli".
OtlpInitResult init_otlp(std::string_view profile_name, const std::optional<std::string>& device_id,
                         bool telemetry_enabled, const EnvLookup& env = process_env());

}  // namespace td_observability

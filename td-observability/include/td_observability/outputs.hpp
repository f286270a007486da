#pragma once
// The logging pipeline's outputs that leave the process: the span export and the log-record
// export over OTLP, and error reporting (error events become reports, informational and warning
// events breadcrumbs, spans performance transactions).

#include <memory>
#include <string>

#include "td_observability/otlp.hpp"
#include "tdlib/log/output.hpp"
#include "tdlib/report/client.hpp"

namespace td_observability {

// The log facility's values as OTLP attribute values; 64-bit-overflowing integers become their
// decimal text.
tdlib::otlp::AnyValue to_any_value(const tdlib::log::Value& value);
// A value as plain text (breadcrumb and report data).
std::string value_text(const tdlib::log::Value& value);

// Spans the export filter lets through become OTLP spans of the tracer provider (sampled by its
// sampler, with the parent's decision when there is one); events inside them become span events
// and span fields attributes.
class SpanExportOutput final : public tdlib::log::Output {
public:
    SpanExportOutput(tdlib::log::Filter filter, std::shared_ptr<TracerProvider> provider);
    bool wants_spans() const noexcept override { return true; }
    void on_span_open(const tdlib::log::SpanData& span) override;
    void on_span_close(const tdlib::log::SpanData& span, std::chrono::system_clock::time_point end) override;
    void on_event(const tdlib::log::Event& event) override;

private:
    std::shared_ptr<TracerProvider> provider_;
};

// Every event that passes the export filter becomes an OTLP log record, carrying the trace and
// span of the exported span it was emitted in.
class LogExportOutput final : public tdlib::log::Output {
public:
    LogExportOutput(tdlib::log::Filter filter, std::shared_ptr<LoggerProvider> provider);
    void on_event(const tdlib::log::Event& event) override;

private:
    std::shared_ptr<LoggerProvider> provider_;
};

// TRACE and DEBUG: nothing. INFO and WARN events: breadcrumbs; ERROR events: error reports.
// Spans from INFO up: performance spans of the transaction of their nearest reported ancestor,
// or a transaction of their own without one. Field values are redacted like exported spans.
class ErrorReportOutput final : public tdlib::log::Output {
public:
    // Spans kept per transaction; later ones are left out.
    static constexpr std::size_t kMaxSpansPerTransaction = 1000;

    explicit ErrorReportOutput(std::shared_ptr<tdlib::report::Client> client);
    bool wants_spans() const noexcept override { return client_->enabled(); }
    void on_span_open(const tdlib::log::SpanData& span) override;
    void on_span_close(const tdlib::log::SpanData& span, std::chrono::system_clock::time_point end) override;
    void on_event(const tdlib::log::Event& event) override;

private:
    std::shared_ptr<tdlib::report::Client> client_;
};

}  // namespace td_observability

#pragma once
// The pipeline behind the call-site API: outputs, each with its own filter, installed once per
// process. Outputs: the console (human-readable, coloured) and the daily rolling JSON-lines file
// with a bounded lossy queue drained by its own thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/log/filter.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace tdlib::log {

struct Event {
    Level level;
    std::string_view target;
    std::string_view name;                 // "event file:line"
    std::optional<std::string_view> message;
    std::span<const Field> fields;
    const char* file = nullptr;
    std::uint32_t line = 0;
    std::shared_ptr<const SpanData> span;  // the current span when the event was emitted
};

class Output {
public:
    explicit Output(Filter filter) : filter_(std::move(filter)) {}
    virtual ~Output() = default;
    const Filter& filter() const noexcept { return filter_; }
    // Called for events that passed this output's filter, on the emitting thread.
    virtual void on_event(const Event& event) = 0;

    // Outputs that follow spans from creation to close (exporters) say so; without one, spans
    // cost only what the filters already ask for.
    virtual bool wants_spans() const noexcept { return false; }
    // A span this output's filter lets through was created, its initial fields recorded; on the
    // creating thread.
    virtual void on_span_open(const SpanData& span) { (void)span; }
    // A span this output was told about closed; on the thread that let go of it last.
    virtual void on_span_close(const SpanData& span, std::chrono::system_clock::time_point end) {
        (void)span;
        (void)end;
    }

private:
    Filter filter_;
};

// Installs the process-wide pipeline, once. Fails when one is installed already.
std::expected<void, std::string> install(std::vector<std::shared_ptr<Output>> outputs);
bool is_installed() noexcept;

// The process-wide log device identifier (set once, read by the JSON line format).
void set_log_device_id(std::string id);
const std::string* log_device_id() noexcept;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Composes the JSON line of one event (without the line feed). Spans the filter excludes are left
// out of the span chain.
// `device_id` stands for the process-wide log device identifier (null: not set).
std::string format_json_line(const Event& event, const Filter& span_filter, std::chrono::system_clock::time_point now,
                             const std::string* device_id);
std::string format_json_line(const Event& event, const Filter& span_filter, std::chrono::system_clock::time_point now);
// The line written in its place when an event cannot be composed.
std::string format_failure_line(const Event& event);
// RFC 3339 UTC with milliseconds: 2026-01-04T09:05:03.000Z
std::string format_rfc3339_ms(std::chrono::system_clock::time_point t);

class ConsoleOutput final : public Output {
public:
    explicit ConsoleOutput(Filter filter, std::FILE* stream = stdout);
    void on_event(const Event& event) override;
    // The line without its line feed (local time, colours on).
    static std::string format(const Event& event, const Filter& span_filter, std::chrono::system_clock::time_point now);

private:
    std::FILE* stream_;
};

class FileOutput final : public Output {
public:
    struct Options {
        std::filesystem::path dir;
        std::string prefix = "tandrel.json";
        std::size_t queue_lines = 128'000;
        // Bytes one day's file may reach: past them that day's further lines are dropped (counted
        // in dropped()), after one line saying so. Old files are kept; this bounds what a day adds.
        std::uint64_t max_file_bytes = 256ull << 20;
        WallClock clock;  // default: the system clock
        // A file that cannot be opened or written is reported at most once per interval, with
        // the number of failures since the last report.
        std::chrono::milliseconds failure_report_interval{60'000};
        std::function<void(std::string_view)> failure_sink;  // default: standard error
    };
    FileOutput(Filter filter, Options opts);
    ~FileOutput() override;  // writes what is queued, then stops the writer thread
    void on_event(const Event& event) override;
    // Waits until everything queued so far is written (tests, orderly exits).
    void flush();
    // The same, waiting at most `timeout`; false when lines were still queued then.
    bool flush(std::chrono::milliseconds timeout);
    std::uint64_t dropped() const noexcept;

    struct Writer;

private:
    std::shared_ptr<Writer> writer_;
    WallClock clock_;
};

// Messages of C libraries (SQLite's log hook and the like): written with target "log" and the
// origin in the fields "log.target", "log.module_path", "log.file" and "log.line".
void emit_bridged(Level level, std::string_view origin_target, std::string_view message,
                  std::string_view module_path = {}, std::string_view file = {}, std::uint32_t line = 0);

}  // namespace tdlib::log

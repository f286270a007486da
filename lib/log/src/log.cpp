// The process-wide pipeline: installed once, never torn down (outputs live until exit).
#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "dispatch.hpp"
#include "tdlib/async/blocking_stop.hpp"
#include "tdlib/log/output.hpp"

namespace tdlib::log {

namespace {

// Filled in by install before it is published and not modified afterwards, which is why loggers
// can read it through the raw pointer without a lock.
struct Pipeline {
    std::vector<std::shared_ptr<Output>> outputs;
    // Lowest level that some output's filter could let through. The start value 5 is one above
    // ERROR (4), so with no outputs, or none that could enable a level, dispatch drops every
    // event.
    int min_level = 5;
    std::uint64_t span_outputs = 0;  // bit i: outputs[i] follows spans
};

std::atomic<Pipeline*> g_pipeline{nullptr};
std::atomic<const std::string*> g_device_id{nullptr};

// Until a pipeline is installed, INFO and above go to standard error as plain lines, so start-up
// messages are not lost.
void fallback(Level level, std::string_view target, std::optional<std::string_view> message,
              std::span<const Field> fields) {
    // Indexed by the numeric level, 0 for TRACE up to 4 for ERROR, so the order must match Level.
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message.value_or(""));
    for (const auto& f : fields) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // 128-bit integers show only a placeholder and byte strings only their length, as
                // in "key=<16 bytes>".
                if constexpr (std::is_same_v<T, std::string>) line += fmt::format(" {}={}", f.name, v);
                else if constexpr (std::is_same_v<T, Bytes>) line += fmt::format(" {}=<{} bytes>", f.name, v.data.size());
                else if constexpr (std::is_same_v<T, i128> || std::is_same_v<T, u128>) line += fmt::format(" {}=<128-bit>", f.name);
                else if constexpr (std::is_same_v<T, Display> || std::is_same_v<T, Debug> || std::is_same_v<T, ErrorValue>)
                    line += fmt::format(" {}={}", f.name, v.text);
                else line += fmt::format(" {}={}", f.name, v);
            },
            f.value);
    }
    line += '\n';
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::fputs(line.c_str(), stderr);
}

void dispatch(Level level, std::string_view target, std::optional<std::string_view> message,
              std::span<const Field> fields, const char* file, std::uint32_t line) {
    // A blocking job its runtime's shutdown let go of says nothing more: the program's last line
    // has been, or is about to be, written.
    async::LetGoGuard late;
    if (late.let_go()) return;
    auto* p = g_pipeline.load(std::memory_order_acquire);
    if (!p) {
        if (level >= Level::Info) fallback(level, target, message, fields);
        return;
    }
    // Cheap refusal before any string is built: with min_level 2, a DEBUG event (1) stops here
    // without a filter being asked.
    if (static_cast<int>(level) < p->min_level) return;
    // format_failure_line prints this name, so an event that could not be formatted still points
    // at its source, as in "event a.cpp:12".
    std::string name = file ? fmt::format("event {}:{}", file, line) : std::string("event");
    // All outputs get this one event, with the span that is current now. The name lives in this
    // frame and the fields belong to the caller, so an output that works later must first make its
    // own text, as FileOutput does.
    Event ev{level, target, name, message, fields, file, line, current_span()};
    for (const auto& o : p->outputs)
        if (o->filter().enabled(level, target)) o->on_event(ev);
}

}  // namespace

namespace detail {
bool span_enabled(Level level, std::string_view target) noexcept { return enabled(level, target); }

// Returns the outputs that follow spans and whose filter accepts this one, as bits. With
// span_outputs 0b101 and a refusal from output 2, the result is 0b001; 0 means nobody is told of
// the span.
std::uint64_t span_followers(Level level, std::string_view target) noexcept {
    auto* p = g_pipeline.load(std::memory_order_acquire);
    if (!p || p->span_outputs == 0) return 0;
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < p->outputs.size() && i < 64; ++i)
        if ((p->span_outputs >> i & 1) && p->outputs[i]->filter().enabled(level, target)) mask |= std::uint64_t{1} << i;
    return mask;
}

namespace {
// An output's failure to take a span must not reach the code that opened or released it.
template <class Fn>
void each_follower(std::uint64_t followers, Fn&& fn) noexcept {
    async::LetGoGuard late;
    if (late.let_go()) return;
    auto* p = g_pipeline.load(std::memory_order_acquire);
    if (!p) return;
    // The bits were set by span_followers from the same indexes, which stay valid because the
    // output list does not change once installed. The limit of 64 also keeps the shift within the
    // width of the mask.
    for (std::size_t i = 0; i < p->outputs.size() && i < 64; ++i) {
        if (!(followers >> i & 1)) continue;
        try {
            fn(*p->outputs[i]);
        } catch (...) {
        }
    }
}
}  // namespace

void notify_span_open(const SpanData& span, std::uint64_t followers) noexcept {
    each_follower(followers, [&](Output& o) { o.on_span_open(span); });
}

void notify_span_close(const SpanData& span, std::uint64_t followers) noexcept {
    // Taken once, before the loop, so that all followers are given the same end time.
    const auto end = std::chrono::system_clock::now();
    each_follower(followers, [&](Output& o) { o.on_span_close(span, end); });
}
}  // namespace detail

std::expected<void, std::string> install(std::vector<std::shared_ptr<Output>> outputs) {
    auto p = std::make_unique<Pipeline>();
    // Levels are tried upwards, so the first hit is the output's lowest. Outputs whose lowest
    // levels are INFO (2) and WARN (3) give min_level 2.
    for (const auto& o : outputs)
        for (int l = 0; l < 5; ++l)
            if (o->filter().could_enable(static_cast<Level>(l))) {
                p->min_level = std::min(p->min_level, l);
                break;
            }
    // The mask has 64 bits, so an output at index 64 or later still gets events but is never told
    // of spans.
    for (std::size_t i = 0; i < outputs.size() && i < 64; ++i)
        if (outputs[i]->wants_spans()) p->span_outputs |= std::uint64_t{1} << i;
    p->outputs = std::move(outputs);
    Pipeline* expected = nullptr;
    // Only the first install succeeds. A later call gets the error, and its own Pipeline is freed
    // by the unique_ptr. The release half of the exchange makes the filled-in struct visible to
    // the acquire loads elsewhere.
    if (!g_pipeline.compare_exchange_strong(expected, p.get(), std::memory_order_acq_rel))
        return std::unexpected(std::string("a global default trace dispatcher has already been set"));
    // From here g_pipeline owns the object. It must not be deleted, since any thread may hold the
    // raw pointer.
    p.release();
    return {};
}

bool is_installed() noexcept { return g_pipeline.load(std::memory_order_acquire) != nullptr; }

void set_log_device_id(std::string id) {
    auto* s = new std::string(std::move(id));
    const std::string* expected = nullptr;
    // The first id set stays for the life of the process; a later one is discarded. The stored
    // string is never freed, because log_device_id hands out its address.
    if (!g_device_id.compare_exchange_strong(expected, s)) delete s;
}

const std::string* log_device_id() noexcept { return g_device_id.load(std::memory_order_acquire); }

// Mirrors the checks in dispatch, including INFO and above before a pipeline is installed, so
// callers can skip the work of building fields for an event no output would take.
bool enabled(Level level, std::string_view target) noexcept {
    auto* p = g_pipeline.load(std::memory_order_acquire);
    if (!p) return level >= Level::Info;
    if (static_cast<int>(level) < p->min_level) return false;
    for (const auto& o : p->outputs)
        if (o->filter().enabled(level, target)) return true;
    return false;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()), nullptr, 0);
}

void emit_at(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
             const char* file, std::uint32_t line) {
    dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()), file, line);
}

void emit_bridged(Level level, std::string_view origin_target, std::string_view message, std::string_view module_path,
                  std::string_view file, std::uint32_t line) {
    // Bridged events are filtered under the fixed target "log", not under their origin's target,
    // which is only carried along as the field log.target.
    if (!enabled(level, "log")) return;
    std::vector<Field> fields;
    fields.emplace_back("log.target", origin_target);
    if (!module_path.empty()) fields.emplace_back("log.module_path", module_path);
    if (!file.empty()) fields.emplace_back("log.file", file);
    if (line != 0) fields.emplace_back("log.line", static_cast<std::uint64_t>(line));
    dispatch(level, "log", message, fields, nullptr, 0);
}

}  // namespace tdlib::log

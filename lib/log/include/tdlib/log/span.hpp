#pragma once
// Spans: named, levelled contexts with fields. Entering a span makes it the current span of the
// running task (or of the thread outside tasks); the task's current span follows the coroutine to
// whichever runtime thread resumes it, and tasks spawned inside start under it.
//
//   auto span = tdlib::log::Span::create(Level::Info, "td_bootstrap::init", "init", {{"profile", "dev"}});
//   auto entered = span.enter();   // keep it alive across co_await

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tdlib/log/log.hpp"

namespace tdlib::log {

struct OwnedField {
    std::string name;
    Value value;
};

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct SpanData {
    Level level;
    std::string target;
    std::string name;
    std::shared_ptr<const SpanData> parent;

    // Set only for spans some output follows from creation to close (Output::wants_spans): the
    // trace of the nearest followed ancestor (a fresh one without), a span id of its own, and the
    // creation time. Zero otherwise.
    TraceId trace_id{};
    SpanId span_id{};
    std::chrono::system_clock::time_point start_time{};
    bool followed() const noexcept { return followers_ != 0; }

    // Fields in the order first recorded; a later record of a name replaces its value.
    std::vector<OwnedField> fields() const;
    void record(std::string_view name, Value value);

    // State an output keeps with a span it follows, under a key of its own (its address).
    std::shared_ptr<void> extension(const void* key) const;
    void set_extension(const void* key, std::shared_ptr<void> value) const;

    SpanData(Level l, std::string t, std::string n, std::shared_ptr<const SpanData> p)
        : level(l), target(std::move(t)), name(std::move(n)), parent(std::move(p)) {}
    // A followed span closes here: its last handle, entered scope and child span are gone.
    ~SpanData();

private:
    friend class Span;
    mutable std::mutex mu_;
    std::vector<OwnedField> fields_;
    mutable std::vector<std::pair<const void*, std::shared_ptr<void>>> extensions_;
    std::uint64_t followers_ = 0;  // bit i: output i of the pipeline follows the span
};

// The span most recently entered in this task (or thread), or null.
std::shared_ptr<const SpanData> current_span();

class Span {
public:
    // A span whose parent is the current span; disabled (costing nothing) when no output wants it.
    static Span create(Level level, std::string_view target, std::string_view name,
                       std::initializer_list<Field> fields = {});
    Span() = default;

    class Entered {
    public:
        Entered(Entered&& o) noexcept : prev_(std::move(o.prev_)), active_(std::exchange(o.active_, false)) {}
        Entered& operator=(Entered&&) = delete;
        ~Entered();

    private:
        friend class Span;
        Entered(std::shared_ptr<const SpanData> prev, bool active) : prev_(std::move(prev)), active_(active) {}
        std::shared_ptr<const SpanData> prev_;
        bool active_;
    };

    // Makes this the current span until the guard is destroyed.
    [[nodiscard]] Entered enter() const;
    void record(std::string_view name, Value value) const;
    bool is_disabled() const noexcept { return !data_; }
    const std::shared_ptr<SpanData>& data() const noexcept { return data_; }

private:
    std::shared_ptr<SpanData> data_;
};

}  // namespace tdlib::log

#define TD_SPAN(level, target, name, ...) ::tdlib::log::Span::create((level), (target), (name), {__VA_ARGS__})
#define TD_INFO_SPAN(target, name, ...) TD_SPAN(::tdlib::log::Level::Info, target, name, ##__VA_ARGS__)
#define TD_DEBUG_SPAN(target, name, ...) TD_SPAN(::tdlib::log::Level::Debug, target, name, ##__VA_ARGS__)
#define TD_TRACE_SPAN(target, name, ...) TD_SPAN(::tdlib::log::Level::Trace, target, name, ##__VA_ARGS__)

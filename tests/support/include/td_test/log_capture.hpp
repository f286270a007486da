#pragma once
// Keeps every log event of the test process with the span it was emitted in, so a test can check
// which span an operation ran in. Installing the pipeline is once per process; include this only
// in tests linked with tdlib_log.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tdlib/log/output.hpp"

namespace td_test {

// The text a field value shows in a log line, for comparisons.
inline std::string value_text(const tdlib::log::Value& v) {
    using namespace tdlib::log;
    struct Visit {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(std::uint64_t n) const { return std::to_string(n); }
        std::string operator()(i128 n) const { return std::to_string(static_cast<long long>(n)); }
        std::string operator()(u128 n) const { return std::to_string(static_cast<unsigned long long>(n)); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(double d) const { return std::to_string(d); }
        std::string operator()(const Bytes& b) const { return std::string(b.data.begin(), b.data.end()); }
        std::string operator()(const Display& d) const { return d.text; }
        std::string operator()(const Debug& d) const { return d.text; }
        std::string operator()(const ErrorValue& e) const { return e.text; }
    };
    return std::visit(Visit{}, v);
}

using FieldTexts = std::vector<std::pair<std::string, std::string>>;

// The span's fields as name/text pairs, in recording order.
inline FieldTexts span_fields(const tdlib::log::SpanData& span) {
    FieldTexts out;
    for (const auto& f : span.fields()) out.emplace_back(f.name, value_text(f.value));
    return out;
}

struct CapturedEvent {
    tdlib::log::Level level;
    std::string target;
    std::string message;
    FieldTexts fields;
    std::shared_ptr<const tdlib::log::SpanData> span;  // innermost span, or null

    std::string field(const std::string& name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) return v;
        }
        return {};
    }
};

// "name (target)" of the span the caller runs in, or "" outside spans.
inline std::string current_span_label() {
    auto span = tdlib::log::current_span();
    return span ? span->name + " (" + span->target + ")" : std::string();
}

// A span as it was opened: where it sits and what it carried.
struct CapturedSpan {
    tdlib::log::Level level;
    std::string target;
    std::string name;
    std::string parent;  // the parent span's name, or "" for a root
    FieldTexts fields;

    std::string field(const std::string& field_name) const {
        for (const auto& [n, v] : fields) {
            if (n == field_name) return v;
        }
        return {};
    }
};

class LogCapture final : public tdlib::log::Output {
public:
    LogCapture() : Output(tdlib::log::Filter::parse_lenient("trace")) {}

    bool wants_spans() const noexcept override { return true; }
    void on_span_open(const tdlib::log::SpanData& span) override {
        CapturedSpan c{span.level, span.target, span.name, span.parent ? span.parent->name : std::string(),
                       span_fields(span)};
        std::lock_guard lk(mu_);
        spans_.push_back(std::move(c));
    }

    // The spans opened since the last call, in opening order.
    std::vector<CapturedSpan> take_spans() {
        std::lock_guard lk(mu_);
        return std::exchange(spans_, {});
    }

    void on_event(const tdlib::log::Event& ev) override {
        CapturedEvent c{ev.level, std::string(ev.target), std::string(ev.message.value_or("")), {}, ev.span};
        for (const auto& f : ev.fields) c.fields.emplace_back(std::string(f.name), value_text(f.value));
        std::lock_guard lk(mu_);
        events_.push_back(std::move(c));
    }

    std::vector<CapturedEvent> take() {
        std::lock_guard lk(mu_);
        return std::exchange(events_, {});
    }

    // The first event with this message, taken from what is kept so far.
    std::optional<CapturedEvent> find(const std::string& message) {
        std::lock_guard lk(mu_);
        for (const auto& e : events_) {
            if (e.message == message) return e;
        }
        return std::nullopt;
    }

private:
    std::mutex mu_;
    std::vector<CapturedEvent> events_;
    std::vector<CapturedSpan> spans_;
};

// The process's capture, installed on first use; fails the test when another pipeline is installed.
inline LogCapture& log_capture() {
    static std::shared_ptr<LogCapture> cap = [] {
        auto c = std::make_shared<LogCapture>();
        auto installed = tdlib::log::install({c});
        if (!installed) throw std::runtime_error("log pipeline already installed: " + installed.error());
        return c;
    }();
    return *cap;
}

// The process's capture, or null with the reason when another pipeline is installed.
inline LogCapture* try_log_capture(std::string* why) {
    try {
        return &log_capture();
    } catch (const std::exception& e) {
        *why = e.what();
        return nullptr;
    }
}

// The lines logged while `f` ran, one an event ("WARN " before a warning, then the message and
// each field as name=value), from the process's capture. Once a test installs the capture it takes
// the place of standard error, so a test that read standard error would depend on those before it.
template <class F>
std::string logged_while(F&& f) {
    auto& cap = log_capture();
    cap.take();
    f();
    std::string out;
    for (const auto& e : cap.take()) {
        if (e.level == tdlib::log::Level::Warn) out += "WARN ";
        out += e.message;
        for (const auto& [name, value] : e.fields) out += " " + name + "=" + value;
        out += '\n';
    }
    return out;
}

}  // namespace td_test

// Declares `name`, the process's log capture; skips the test when it cannot be installed.
#define TD_LOG_CAPTURE_OR_SKIP(name)                              \
    ::td_test::LogCapture* name = nullptr;                        \
    do {                                                          \
        std::string td_capture_why_;                              \
        name = ::td_test::try_log_capture(&td_capture_why_);      \
        if (name == nullptr) GTEST_SKIP() << td_capture_why_;     \
    } while (0)

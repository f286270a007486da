#pragma once
// The test process's pipeline: installed once, it keeps the JSON line of every event (at a fixed
// time) so tests can read what the file output would write, and what an output that follows
// spans is told.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tdlib/log/output.hpp"

namespace td_log_test {

class Capture final : public tdlib::log::Output {
public:
    Capture() : Output(tdlib::log::Filter::parse_lenient("trace,quiet=off")) {}
    void on_event(const tdlib::log::Event& ev) override {
        auto line = tdlib::log::format_json_line(ev, filter(), std::chrono::system_clock::time_point{}, nullptr);
        std::lock_guard lk(mu_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lk(mu_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// What an output that follows spans is told, in order.
struct SpanNote {
    bool open;
    std::string name;
    tdlib::log::TraceId trace_id;
    tdlib::log::SpanId span_id;
    const tdlib::log::SpanData* parent;
    const tdlib::log::SpanData* span;
    std::vector<tdlib::log::OwnedField> fields;
    std::chrono::system_clock::time_point start, end;
};

class SpanRecorder final : public tdlib::log::Output {
public:
    SpanRecorder() : Output(tdlib::log::Filter::parse_lenient("info,quiet=off")) {}
    bool wants_spans() const noexcept override { return true; }
    void on_event(const tdlib::log::Event&) override {}
    void on_span_open(const tdlib::log::SpanData& s) override { note(true, s, {}); }
    void on_span_close(const tdlib::log::SpanData& s, std::chrono::system_clock::time_point end) override {
        note(false, s, end);
    }
    std::vector<SpanNote> take() {
        std::lock_guard lk(mu_);
        return std::exchange(notes_, {});
    }

private:
    void note(bool open, const tdlib::log::SpanData& s, std::chrono::system_clock::time_point end) {
        std::lock_guard lk(mu_);
        notes_.push_back({open, s.name, s.trace_id, s.span_id, s.parent.get(), &s, s.fields(), s.start_time, end});
    }
    std::mutex mu_;
    std::vector<SpanNote> notes_;
};

struct Pipeline {
    std::shared_ptr<Capture> lines = std::make_shared<Capture>();
    std::shared_ptr<SpanRecorder> spans = std::make_shared<SpanRecorder>();
};

inline Pipeline& pipeline() {
    static Pipeline p = [] {
        Pipeline q;
        (void)tdlib::log::install({q.lines, q.spans});
        return q;
    }();
    return p;
}

inline Capture& capture() { return *pipeline().lines; }
inline SpanRecorder& span_recorder() { return *pipeline().spans; }

}  // namespace td_log_test

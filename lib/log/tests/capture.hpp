#pragma once
// The test process's pipeline: installed once, it keeps the JSON line of every event (at a fixed
// time) so tests can read what the file output would write.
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

inline Capture& capture() {
    static auto c = [] {
        auto cap = std::make_shared<Capture>();
        (void)tdlib::log::install({cap});
        return cap;
    }();
    return *c;
}

}  // namespace td_log_test

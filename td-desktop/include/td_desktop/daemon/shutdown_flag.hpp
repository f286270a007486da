#pragma once
#include <atomic>
#include <memory>

#include "tdlib/async/cancel.hpp"

namespace td_desktop::daemon {

// The sweep's stop flag: true once `set`; a flag dropped unset ends the sweep as well.
class ShutdownFlag {
public:
    ShutdownFlag() : state_(std::make_shared<State>()) {}
    ShutdownFlag(ShutdownFlag&&) = default;
    ShutdownFlag& operator=(ShutdownFlag&&) = default;
    ~ShutdownFlag() {
        if (state_) state_->changed.cancel();
    }
    void set() {
        state_->value = true;
        state_->changed.cancel();
    }

    struct State {
        std::atomic<bool> value{false};
        tdlib::async::CancellationToken changed;
    };
    std::shared_ptr<const State> receiver() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace td_desktop::daemon

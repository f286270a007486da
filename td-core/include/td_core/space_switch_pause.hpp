#pragma once
// The pause a space switch puts on everything that seals data under the space key.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/notify.hpp"

namespace td_core {

// Holds clipboard captures and the applying of inbound entries back while the device switches
// spaces: what they would store meanwhile would be sealed under a key that is being replaced.
// Each such operation holds a pass while it may store; a switch closes the pause and then waits
// until the passes handed out before are returned. Closing leaves the capture gate as it is, so
// both return to their own state afterwards.
class SpaceSwitchPause {
public:
    // Held by a capture or an apply from its check until what it stores is stored.
    class Pass {
    public:
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass() {
            if (pause_) pause_->leave();
        }

    private:
        friend class SpaceSwitchPause;
        explicit Pass(std::shared_ptr<SpaceSwitchPause> pause) : pause_(std::move(pause)) {}
        std::shared_ptr<SpaceSwitchPause> pause_;
    };

    // Held by a switch; the pause opens again when the last one ends.
    class Hold {
    public:
        explicit Hold(std::shared_ptr<SpaceSwitchPause> pause) : pause_(std::move(pause)) {
            if (!pause_) return;
            std::lock_guard lk(pause_->mu_);
            pause_->holds_.fetch_add(1, std::memory_order_acq_rel);
        }
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold() {
            if (!pause_) return;
            std::lock_guard lk(pause_->mu_);
            pause_->holds_.fetch_sub(1, std::memory_order_acq_rel);
        }

    private:
        std::shared_ptr<SpaceSwitchPause> pause_;
    };

    // A pass, or none while a switch holds the pause. Without a pause every operation passes.
    static std::optional<Pass> enter(const std::shared_ptr<SpaceSwitchPause>& pause) {
        if (!pause) return Pass(nullptr);
        std::lock_guard lk(pause->mu_);
        if (pause->holds_.load(std::memory_order_acquire) > 0) return std::nullopt;
        ++pause->passes_;
        return Pass(pause);
    }

    // Closes the pause at once, then waits until every pass handed out before is returned. A
    // caller that stops waiting opens it again.
    static boost::asio::awaitable<Hold> close(std::shared_ptr<SpaceSwitchPause> pause) {
        Hold hold(pause);
        if (pause) {
            for (;;) {
                {
                    std::lock_guard lk(pause->mu_);
                    if (pause->passes_ == 0) break;
                }
                co_await pause->returned_.notified();
            }
            // Another switch may be waiting too (a stored permit only costs it one more look).
            pause->returned_.notify_one();
        }
        co_return std::move(hold);
    }

    bool paused() const noexcept { return holds_.load(std::memory_order_acquire) > 0; }

private:
    void leave() {
        bool wake;
        {
            std::lock_guard lk(mu_);
            wake = --passes_ == 0 && holds_.load(std::memory_order_acquire) > 0;
        }
        if (wake) returned_.notify_one();
    }

    std::mutex mu_;
    std::atomic<int> holds_{0};
    std::size_t passes_ = 0;
    tdlib::async::Notify returned_;
};

}  // namespace td_core

#pragma once
// A task parked until some event resumes it: its completion handler, held outside the executor's
// queue. The handler owns the task's coroutine frames, and those frames usually own, through the
// channel or job they wait on, the very object that holds the handler: a cycle that only resuming
// breaks. So every parked handler is also known to its execution context, and when the context
// shuts down (its runtime stopped with tasks still waiting) the handlers are destroyed unrun, which
// unwinds their tasks and frees everything they hold.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

namespace tdlib::async::detail {

struct ParkedRegistry;

class ParkedBase {
public:
    virtual ~ParkedBase() = default;
    // Destroys the handler without running it; nothing happens on a later resume.
    virtual void drop() = 0;
};

// The registry of `ex`'s execution context. Shared: a parked object may outlive the context (a
// blocking job still running when its runtime is gone).
std::shared_ptr<ParkedRegistry> parked_registry(const boost::asio::any_io_executor& ex);
void registry_add(ParkedRegistry& r, const std::shared_ptr<ParkedBase>& p);
void registry_remove(ParkedRegistry& r, ParkedBase* p);

template <class... Args>
class Parked : public ParkedBase, public std::enable_shared_from_this<Parked<Args...>> {
public:
    using Handler = boost::asio::any_completion_handler<void(Args...)>;

    ~Parked() override {
        if (registry_) registry_remove(*registry_, this);
    }

    // Takes the handler and its executor. `on_cancel` (given the parked object) goes into the
    // handler's cancellation slot when it has one.
    template <class H, class OnCancel>
    void hold(H handler, OnCancel on_cancel) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        ex_ = boost::asio::get_associated_executor(handler);
        handler_.emplace(std::move(handler));
        if (slot.is_connected()) {
            slot_ = slot;
            slot.template emplace<OnCancel>(std::move(on_cancel));
        }
        registry_ = parked_registry(ex_);
        registry_add(*registry_, this->shared_from_this());
    }

    // Resumes the task with `args` on its executor; only the first call (or a drop) counts.
    // Returns whether this call was the one.
    bool resume(Args... args) {
        std::lock_guard lk(mu_);
        if (done_) return false;
        done_ = true;
        // The slot is cleared on the handler's executor, where the task runs, so it is never
        // cleared while a cancellation is being delivered there.
        boost::asio::post(ex_, [self = this->shared_from_this(), args...]() mutable {
            if (self->slot_.is_connected()) self->slot_.clear();
            std::optional<Handler> h;
            boost::asio::any_io_executor ex;
            {
                std::lock_guard lk(self->mu_);
                h.swap(self->handler_);
                // Let go of the executor here, while its context surely lives: the last owner of
                // this object may be a blocking job released on its own thread after the runtime
                // that resumed here is gone.
                ex = std::move(self->ex_);
                self->ex_ = boost::asio::any_io_executor();
            }
            if (self->registry_) registry_remove(*self->registry_, self.get());
            if (h) std::move(*h)(std::move(args)...);
        });
        return true;
    }

    // Marks the wait finished without resuming; the handler stays for the registry to destroy.
    // For a resumer that can no longer reach the executor.
    bool abandon() {
        std::lock_guard lk(mu_);
        return !std::exchange(done_, true);
    }

    // Also lets go of the executor: the object may outlive its context (held by a job still running),
    // and an executor must not.
    void drop() override {
        std::optional<Handler> h;
        boost::asio::any_io_executor ex;
        {
            std::lock_guard lk(mu_);
            done_ = true;
            h.swap(handler_);
            ex = std::move(ex_);
            ex_ = boost::asio::any_io_executor();
        }
        if (h && slot_.is_connected()) slot_.clear();
        slot_ = boost::asio::cancellation_slot();
        // `h` and `ex` go here, outside the lock: destroying the handler unwinds the task.
    }

private:
    std::mutex mu_;
    bool done_ = false;
    // optional: Asio 1.81's move assignment of any_completion_handler recurses forever.
    std::optional<Handler> handler_;
    boost::asio::cancellation_slot slot_;
    boost::asio::any_io_executor ex_;
    std::shared_ptr<ParkedRegistry> registry_;
};

}  // namespace tdlib::async::detail

#pragma once
// An async mutex that hands the lock over in arrival order. A waiter whose task is aborted leaves
// the queue (and passes the lock on if it had just been handed to it). Never hold it across a
// wait that depends on another holder.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tdlib::async {

class Mutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const noexcept { return m_ != nullptr; }

    private:
        friend class Mutex;
        explicit Guard(Mutex* m) : m_(m) {}
        Mutex* m_ = nullptr;
    };

    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // The guard, or an empty guard when the mutex is held or has waiters.
    Guard try_lock();

    struct State;

private:
    void release();
    std::shared_ptr<State> s_;
};

}  // namespace tdlib::async

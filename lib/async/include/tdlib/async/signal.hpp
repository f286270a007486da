#pragma once
// Process signals that end the daemon.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tdlib::async {

// Holds the stop requests (SIGINT and SIGTERM) for the rest of the process: neither ends it by its
// default action any more, before a StopSignals takes them nor after the last one has gone; one
// that comes meanwhile waits, pending, for the next StopSignals. Called first in main, before any
// thread starts: a thread holds what the thread that started it held. Processes forked from this
// one start with nothing held.
void hold_stop_signals();

// The stop requests from the moment it is made on: wait() resumes with the signal's number once
// one has come, at once for one that came earlier. Takes the held requests (hold_stop_signals);
// in a process that holds none, it handles them itself, as long as it lives.
class StopSignals {
public:
    explicit StopSignals(const boost::asio::any_io_executor& ex);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    boost::asio::awaitable<int> wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Resumes when SIGINT or SIGTERM arrives; returns the signal number.
boost::asio::awaitable<int> shutdown_signal();

}  // namespace tdlib::async

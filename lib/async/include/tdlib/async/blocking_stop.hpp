#pragma once
// What a long job on a blocking pool asks of the pool: whether it is shutting down, and whether
// the shutdown has given up waiting for it.

namespace tdlib::async {

// True in a job whose pool is shutting down. A job that waits long (a network request) checks it
// and gives up, so that the shutdown, which waits for running jobs a while, need not leave it
// running past the runtime.
bool blocking_job_stopping() noexcept;

// Held around what a thread must not do once its pool's shutdown has let its job go (a job still
// running when the shutdown stopped waiting ends only with the process): writing a log line after
// the program's last one, for instance. `let_go()` tells whether it is too late; while the guard
// says it is not, a shutdown that lets the job go waits for the guard to end, so what is done
// under it is over by the time the shutdown returns. Always "not let go" on a thread that is no
// pool's. Nests on one thread.
class LetGoGuard {
public:
    LetGoGuard() noexcept;
    ~LetGoGuard();
    LetGoGuard(const LetGoGuard&) = delete;
    LetGoGuard& operator=(const LetGoGuard&) = delete;
    bool let_go() const noexcept { return let_go_; }

private:
    void* held_ = nullptr;  // the pool of the thread, whose lock the guard holds
    bool let_go_ = false;
};

}  // namespace tdlib::async

#pragma once
// What a long job on a blocking pool asks of the pool: whether it is shutting down.

namespace tdlib::async {

// True in a job whose pool is shutting down. A job that waits long (a network request) checks it
// and gives up, so that the shutdown, which waits for running jobs a while, need not leave it
// running past the runtime.
bool blocking_job_stopping() noexcept;

}  // namespace tdlib::async

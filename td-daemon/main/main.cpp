/*
 * Prepares the process before the daemon runs, and stops the memory releasing before returning the
 * exit status.
 */
#include "td_bootstrap/init.hpp"
#include "td_daemon/entry.hpp"
#include "tdlib/async/release_memory.hpp"

int main(int argc, char** argv) {
    td_daemon::prepare_process();
    const int status = td_daemon::run_entry(argc, argv, &td_bootstrap::init::run_daemon);
    tdlib::async::stop_releasing_freed_memory();
    return status;
}

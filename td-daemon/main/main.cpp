#include "td_bootstrap/init.hpp"
#include "td_daemon/entry.hpp"

int main(int argc, char** argv) {
    td_daemon::prepare_process();
    return td_daemon::run_entry(argc, argv, &td_bootstrap::init::run_daemon);
}

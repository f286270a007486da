#include "td_daemon/entry.hpp"
#include "td_desktop/daemon/bootstrap.hpp"

int main(int argc, char** argv) {
    td_daemon::prepare_process();
    return td_daemon::run_entry(argc, argv, &td_desktop::daemon::run_daemon);
}

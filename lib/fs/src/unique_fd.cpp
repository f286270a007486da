/*
 * Gives up ownership before closing, so even a failed close is not repeated by the destructor.
 */
#include "tdlib/fs/unique_fd.hpp"

#include <unistd.h>

namespace tdlib::fs {

int UniqueFd::close() {
    return ::close(release());
}

}  // namespace tdlib::fs

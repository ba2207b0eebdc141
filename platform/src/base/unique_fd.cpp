#include "velorin/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace velorin {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        // The caller may be about to report errno from the call that failed.
        const int savedErrno = errno;
        ::close(fd_);
        errno = savedErrno;
    }
    fd_ = fd;
}

}  // namespace velorin

/*
 * Calls write() until the buffer is empty, dropping from its front what each call took.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "base/errno_status.h"

namespace velorin {

status_t writeAll(int fd, std::string_view bytes) {
    const int savedErrno = errno;
    status_t status = kOk;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 for a buffer that is not empty also ends the loop, which could otherwise
        // spin forever.
        if (written <= 0) {
            status = written < 0 ? statusFromErrno(errno) : kUnknownError;
            break;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    errno = savedErrno;
    return status;
}

}  // namespace velorin

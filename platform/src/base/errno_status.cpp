/*
 * Turns an errno value into a status through one switch, without reading errno itself, so a caller
 * must pass the value before another call overwrites it.
 */
#include "base/errno_status.h"

#include <cerrno>

namespace velorin {

status_t statusFromErrno(int error) {
    switch (error) {
        // On Linux EWOULDBLOCK has the same value, so it needs no case of its own.
        case EAGAIN:
            return kWouldBlock;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNREFUSED:
            return kDeadObject;
        case ENOMEM:
        case ENOBUFS:
        case ENOSPC:
        case EMFILE:  // a process runs out of descriptors as it runs out of memory
        case ENFILE:
            return kNoMemory;
        // Linux gives this when too many descriptors are in flight over Unix sockets.
        case ETOOMANYREFS:
            return kLimitExceeded;
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
            return kBadValue;
        case EACCES:
        case EPERM:
            return kPermissionDenied;
        case ENOENT:
        case ENOTDIR:
            return kNameNotFound;
        case EEXIST:
        case EADDRINUSE:
            return kAlreadyExists;
        case ETIMEDOUT:
            return kTimedOut;
        default:
            return kUnknownError;
    }
}

}  // namespace velorin

// statusFromErrno: the one translation of a system error into a status.
#pragma once

#include "velorin/status.h"

namespace velorin {

// The status for the errno value `error`, the same for every call: kWouldBlock for EAGAIN,
// kDeadObject for a peer that is gone or never listened (EPIPE, ECONNRESET, ENOTCONN,
// ECONNREFUSED), kNoMemory for memory, buffers or descriptors that ran out (ENOMEM, ENOBUFS,
// ENOSPC, EMFILE, ENFILE), kLimitExceeded for ETOOMANYREFS, kBadValue for a bad descriptor or
// argument (EBADF, ENOTSOCK, EINVAL), kPermissionDenied for EACCES and EPERM, kNameNotFound for a
// path that leads nowhere (ENOENT, ENOTDIR), kAlreadyExists for EEXIST and EADDRINUSE, kTimedOut
// for ETIMEDOUT, and kUnknownError for the rest. A call whose errno means something else there
// says so where it makes the call.
status_t statusFromErrno(int error);

}  // namespace velorin

/*
 * Holds statusFromErrno() to a table in which several error numbers share one status, as EPIPE and
 * ECONNRESET both give kDeadObject. Zero is expected to give kUnknownError, not kOk, so a failure
 * reported without an errno still reads as a failure.
 */
#include "base/errno_status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velorin {
namespace {

TEST(StatusFromErrnoTest, GivesOneStatusPerMeaning) {
    const struct {
        int error;
        status_t status;
    } cases[] = {
        {EAGAIN, kWouldBlock},
        {EPIPE, kDeadObject},
        {ECONNRESET, kDeadObject},
        {ENOTCONN, kDeadObject},
        {ECONNREFUSED, kDeadObject},
        {ENOMEM, kNoMemory},
        {ENOBUFS, kNoMemory},
        {ENOSPC, kNoMemory},
        {EMFILE, kNoMemory},
        {ENFILE, kNoMemory},
        {ETOOMANYREFS, kLimitExceeded},
        {EBADF, kBadValue},
        {ENOTSOCK, kBadValue},
        {EINVAL, kBadValue},
        {EACCES, kPermissionDenied},
        {EPERM, kPermissionDenied},
        {ENOENT, kNameNotFound},
        {ENOTDIR, kNameNotFound},
        {EEXIST, kAlreadyExists},
        {EADDRINUSE, kAlreadyExists},
        {ETIMEDOUT, kTimedOut},
        {EIO, kUnknownError},
        {0, kUnknownError},
    };
    for (const auto& c : cases) {
        // Names the error number, as the comparison itself shows only the statuses.
        SCOPED_TRACE(c.error);
        EXPECT_EQ(statusFromErrno(c.error), c.status);
    }
}

}  // namespace
}  // namespace velorin

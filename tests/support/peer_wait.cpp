/*
 * Waits on a socket by polling against a deadline fixed at the start, so a peer that sends in
 * small pieces cannot stretch the wait. readableBefore() is the base, nextFrameBefore() alternates
 * it with reads into the frame reader, and the assertion functions turn the outcome into a
 * message. Once a stream is read through a FrameReader, its end must be looked for through that
 * same reader, which may hold bytes the socket no longer shows.
 */
#include "peer_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace velorin::wire {

bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounds up, so 0.3 ms left polls for 1 ms; rounding down would give 0 and end the wait
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;  // also for a peer that keeps sending past the deadline
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // A hangup or an error also makes poll() return above zero, so the stream's end counts as
        // readable.
        if (ready > 0) {
            return true;
        }
        // After a signal the loop works out the time left again, so interruptions do not lengthen
        // the wait.
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

status_t nextFrameBefore(transport::FrameReader& reader, int fd,
                         std::chrono::steady_clock::time_point deadline, transport::Frame* frame) {
    for (;;) {
        // The reader is asked before the socket: a frame it already holds would not make poll()
        // wake.
        status_t status = reader.next(frame);
        if (status != kWouldBlock) {
            return status;
        }
        if (!readableBefore(fd, deadline)) {
            return kTimedOut;
        }
        status = reader.fill(fd, MSG_DONTWAIT);
        // kWouldBlock here only means that nothing could be read after all, so the loop goes back
        // to waiting.
        if (status != kOk && status != kWouldBlock) {
            return status;
        }
    }
}

::testing::AssertionResult frameArrives(transport::FrameReader& reader, int fd,
                                        std::string_view what, transport::Frame* frame,
                                        std::chrono::milliseconds limit) {
    const status_t status =
        nextFrameBefore(reader, fd, std::chrono::steady_clock::now() + limit, frame);
    if (status == kOk) {
        return ::testing::AssertionSuccess();
    }
    if (status == kTimedOut) {
        return ::testing::AssertionFailure()
               << what << " did not come within " << limit.count() << " ms";
    }
    if (status == kDeadObject) {
        return ::testing::AssertionFailure() << "the stream ended instead of " << what;
    }
    return ::testing::AssertionFailure()
           << "a broken stream or a failed read instead of " << what << ": " << statusName(status);
}

::testing::AssertionResult streamEnds(int fd, BeforeEnd before) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    for (;;) {
        if (!readableBefore(fd, deadline)) {
            return ::testing::AssertionFailure()
                   << "the peer did not end the stream within " << kPeerWaitLimit.count() << " ms";
        }
        char buffer[256];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // A peer that closes with our data still unread resets the connection, so ECONNRESET is an
        // end as good as 0.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return ::testing::AssertionSuccess();
        }
        if (got > 0 && before == BeforeEnd::kNothing) {
            return ::testing::AssertionFailure() << "the peer sent data where its end was due";
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return ::testing::AssertionFailure()
                   << "reading for the stream's end failed, errno " << errno;
        }
    }
}

::testing::AssertionResult framesEnd(transport::FrameReader& reader, int fd, BeforeEnd before) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    transport::Frame frame;
    status_t status = kOk;
    // All frames share the one deadline, so a peer that keeps sending frames still ends in
    // kTimedOut.
    while ((status = nextFrameBefore(reader, fd, deadline, &frame)) == kOk) {
        if (before == BeforeEnd::kNothing) {
            return ::testing::AssertionFailure() << "the peer sent a frame of kind "
                                                 << frame.header.kind << " where its end was due";
        }
    }
    if (status == kDeadObject) {
        return ::testing::AssertionSuccess();
    }
    if (status == kTimedOut) {
        return ::testing::AssertionFailure()
               << "the peer did not end the stream within " << kPeerWaitLimit.count() << " ms";
    }
    return ::testing::AssertionFailure()
           << "the peer sent a broken stream before its end: " << statusName(status);
}

}  // namespace velorin::wire

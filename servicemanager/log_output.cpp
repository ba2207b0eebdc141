/*
 * Writes log lines without waiting and limits how many one user can cause. LogOutput tries each
 * line at once, keeps the tail of one that was taken in part, and counts one that was not taken.
 * UserLogRate is independent of it and decides beforehand, from a token bucket, whether a line
 * should be tried. Both keep a count of losses that the caller takes and thereby resets.
 */
#include "log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

namespace velorin::servicemanager {

bool detachNonBlocking(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    if (!S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode)) {
        return true;
    }
    // Read before dup3 replaces the descriptor, because dup3 sets close-on-exec from its own
    // argument and the old setting would be lost.
    const int flags = ::fcntl(fd, F_GETFD);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Opening the path makes a new open file description with its own status flags, which a plain
    // dup would share. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int reopened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (reopened < 0) {
        return false;
    }
    const bool placed =
        ::dup3(reopened, fd, (flags >= 0 && (flags & FD_CLOEXEC) != 0) ? O_CLOEXEC : 0) == fd;
    ::close(reopened);
    return placed;
}

LogOutput::LogOutput(int fd) : fd_(fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        socket_ = S_ISSOCK(info.st_mode);
        regular_ = S_ISREG(info.st_mode);
    }
}

bool LogOutput::send(std::string_view text, size_t* sent) {
    *sent = 0;
    while (*sent < text.size()) {
        const std::string_view rest = text.substr(*sent);
        if (!socket_ && !regular_) {
            // Should the descriptor still block (detachNonBlocking could not help), a pipe with
            // room takes a write of up to PIPE_BUF at once.
            pollfd ready{fd_, POLLOUT, 0};
            if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
                return false;
            }
        }
        const ssize_t written =
            socket_ ? ::send(fd_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                    : ::write(fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A full descriptor and a real error end the attempt alike; `sent` still tells the caller
        // how far it got.
        if (written <= 0) {
            return false;
        }
        *sent += static_cast<size_t>(written);
    }
    return true;
}

bool LogOutput::write(std::string_view text) {
    size_t sent = 0;
    if (!unfinished_.empty()) {
        const bool finished = send(unfinished_, &sent);
        unfinished_.erase(0, sent);
        if (!finished) {
            // The new line is the one counted, as the unfinished one was already reported as
            // written and stays queued.
            ++dropped_;
            return false;
        }
    }
    text = text.substr(0, kMaxLogLineBytes);
    if (send(text, &sent)) {
        return true;
    }
    if (sent == 0) {
        ++dropped_;
        return false;
    }
    // Only a stream socket takes part of a line; the rest goes before the next line, so that
    // lines stay whole.
    unfinished_.assign(text.substr(sent));
    return true;
}

uint64_t LogOutput::takeDropped() {
    return std::exchange(dropped_, 0);
}

void UserLogRate::refill(Bucket* bucket, Clock::time_point now) {
    const std::chrono::duration<double> elapsed = now - bucket->refilled;
    bucket->refilled = now;
    // Tokens are fractional, so short intervals add up: 2 tokens after 1.5 s become 2 + 7.5 = 9.5,
    // and after 10 s the cap holds them at 20.
    if (elapsed.count() > 0) {
        bucket->tokens = std::min<double>(
            kLogLinesPerUserBurst, bucket->tokens + elapsed.count() * kLogLinesPerUserPerSecond);
    }
}

bool UserLogRate::admit(uid_t uid, Clock::time_point now) {
    auto found = buckets_.find(uid);
    if (found == buckets_.end()) {
        if (buckets_.size() == kMaxRateLimitedUsers) {
            for (auto entry = buckets_.begin(); entry != buckets_.end();) {
                refill(&entry->second, now);
                // A full bucket is the same as the one a new user gets, so forgetting it changes
                // nothing for that user. If none is full, the newcomer falls to shared_.
                entry = entry->second.tokens >= kLogLinesPerUserBurst ? buckets_.erase(entry)
                                                                      : std::next(entry);
            }
        }
        if (buckets_.size() < kMaxRateLimitedUsers) {
            found = buckets_.emplace(uid, Bucket{kLogLinesPerUserBurst, now}).first;
        }
    }
    Bucket& bucket = found != buckets_.end() ? found->second : shared_;
    refill(&bucket, now);
    if (bucket.tokens < 1) {
        ++suppressed_;
        return false;
    }
    bucket.tokens -= 1;
    return true;
}

uint64_t UserLogRate::takeSuppressed() {
    return std::exchange(suppressed_, 0);
}

}  // namespace velorin::servicemanager

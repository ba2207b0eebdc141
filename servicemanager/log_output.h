// Where the daemon's log lines go, without ever waiting: a reader that does not keep up, or a user
// who makes the daemon refuse in a loop, costs lines of the log, counted, and never the daemon's
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velorin::servicemanager {

// Longest line written; a longer one is cut. A pipe takes a write of at most PIPE_BUF (4096)
// bytes whole or not at all, so a line is never split by a reader that falls behind.
inline constexpr size_t kMaxLogLineBytes = 4096;

// Lines about one user's requests: a burst, then a steady rate. A client that is refused in a
// loop gets a few lines that show what it does, not one per request; others' lines are not held
// back by it.
inline constexpr size_t kLogLinesPerUserBurst = 20;
inline constexpr size_t kLogLinesPerUserPerSecond = 5;
// Users whose rates are kept at once; past it, further users share one rate. Each costs a few
// dozen bytes; a rate that has refilled is forgotten.
inline constexpr size_t kMaxRateLimitedUsers = 1024;

// Makes writes to `fd` non-blocking for this process alone: a pipe, FIFO or terminal is opened
// anew through /proc in non-blocking mode and put in its place (its file status flags are shared
// with whoever else holds it, such as the shell that started the daemon, and stay as they were).
// Sockets need nothing (LogOutput writes them with MSG_DONTWAIT), nor do regular files. False when
// it stays blocking; LogOutput then writes only when poll says that a line fits.
bool detachNonBlocking(int fd);

// Lines written to a descriptor without waiting: what it cannot take now is dropped and counted.
class LogOutput {
  public:
    explicit LogOutput(int fd);

    // Writes `text` (whole lines, cut at kMaxLogLineBytes) if the descriptor takes it now, else
    // counts it as dropped. A line that a socket took in part is finished before any other.
    // True when it was written.
    bool write(std::string_view text);
    // Lines dropped since the last call.
    uint64_t takeDropped();

  private:
    bool send(std::string_view text, size_t* sent);

    int fd_;
    bool socket_ = false;
    bool regular_ = false;
    std::string unfinished_;  // the rest of a line a socket took in part
    uint64_t dropped_ = 0;
};

// A token bucket per user.
class UserLogRate {
  public:
    using Clock = std::chrono::steady_clock;

    // True when a line about `uid` may be written at `now`; else it is counted as suppressed.
    bool admit(uid_t uid, Clock::time_point now);
    // Lines suppressed since the last call.
    uint64_t takeSuppressed();
    size_t usersKept() const { return buckets_.size(); }

  private:
    struct Bucket {
        double tokens = kLogLinesPerUserBurst;
        Clock::time_point refilled{};
    };
    static void refill(Bucket* bucket, Clock::time_point now);

    std::unordered_map<uid_t, Bucket> buckets_;
    Bucket shared_;  // for users past kMaxRateLimitedUsers
    uint64_t suppressed_ = 0;
};

}  // namespace velorin::servicemanager

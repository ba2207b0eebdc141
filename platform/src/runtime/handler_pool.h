// HandlerPool: the threads that run a service's handlers when it asks for more than one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "velorin/status.h"

namespace velorin::runtime {

// The name of each handler thread.
inline constexpr const char* kHandlerThreadName = "velorin-handler";
// Threads started beside the pool, at most this many at once, for users who would otherwise wait
// for other users' calls: each runs its user's call, then those of users who came with nothing
// running while every guest was taken, and ends.
inline constexpr size_t kMaxGuestThreads = 16;

// Threads that take the tasks of each user in the order they came, the users taking turns; a
// user's tasks may wait for that user's own, never for another's: when every thread is taken and
// none of them runs a task of the user whose task comes, a guest thread runs it. The threads last
// as long as the process.
class HandlerPool {
  public:
    // Starts `count` threads; once only (kInvalidOperation after).
    status_t start(size_t count);
    size_t threads() const { return started_; }
    // Runs `task` on one of the threads, for `user`.
    void submit(uid_t user, std::function<void()> task);

  private:
    struct Queue {
        std::deque<std::function<void()>> tasks;
        size_t running = 0;
    };
    // The next user's next task (false when none waits), counted as running.
    bool takeLocked(uid_t* user, std::function<void()>* task);
    // The next task of `user`, for the guest thread started for it.
    bool takeOfLocked(uid_t user, std::function<void()>* task);
    // The next task of a user none of whose tasks runs, for a guest that is done with its own.
    bool takeStarvingLocked(uid_t* user, std::function<void()>* task);
    void finished(uid_t user);
    void serve();
    void serveAsGuest(uid_t user);

    std::atomic<size_t> started_{0};
    // Guards everything below; nothing else is taken under it, and no task runs under it.
    std::mutex mutex_;
    std::condition_variable queued_;
    std::unordered_map<uid_t, Queue> users_;  // those with tasks waiting or running
    std::deque<uid_t> turns_;                 // users with tasks waiting, in turn
    size_t threadCount_ = 0;
    size_t idle_ = 0;
    size_t guests_ = 0;
};

}  // namespace velorin::runtime

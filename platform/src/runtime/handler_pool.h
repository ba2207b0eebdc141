// HandlerPool: the threads that run a service's handlers when it asks for more than one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "velorin/status.h"

namespace velorin::runtime {

// The name of each handler thread.
inline constexpr const char* kHandlerThreadName = "velorin-handler";

// Threads that take tasks in the order they come. They last as long as the process.
class HandlerPool {
  public:
    // Starts `count` threads; once only (kInvalidOperation after).
    status_t start(size_t count);
    size_t threads() const { return started_; }
    // Runs `task` on one of the threads.
    void submit(std::function<void()> task);

  private:
    void serve();

    std::atomic<size_t> started_{0};
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
};

}  // namespace velorin::runtime

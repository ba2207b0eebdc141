/*
 * Runs submitted tasks on a fixed set of threads that share one queue. submit() appends a task and
 * wakes one thread, and each thread loops in serve(), taking the oldest task.
 */
#include "runtime/handler_pool.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace velorin::runtime {

status_t HandlerPool::start(size_t count) {
    std::lock_guard lock(mutex_);
    if (!threads_.empty()) {
        return kInvalidOperation;
    }
    try {
        threads_.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this] { serve(); });
            // Never joined: the pool, like the service loop, lasts as long as the process.
            threads_.back().detach();
            // Updated after each thread, so that threads() is right even when a later one fails to
            // start.
            started_ = threads_.size();
        }
    } catch (const std::system_error&) {
        return kNoMemory;  // the threads that did start serve
    }
    return kOk;
}

void HandlerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    queued_.notify_one();
}

void HandlerPool::serve() {
    pthread_setname_np(pthread_self(), kHandlerThreadName);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Run with the lock released, so that other threads can take tasks and submit() does not
        // wait for this one.
        task();
    }
}

}  // namespace velorin::runtime

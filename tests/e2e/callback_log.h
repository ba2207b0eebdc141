// What a callback of the runtime is told, and on which thread, for a test to wait on.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velorin::e2e {

template <typename Entry>
class CallbackLog {
  public:
    // Keeps `entry`, and the name of the thread that calls.
    void add(Entry entry) {
        char thread[16] = {};
        pthread_getname_np(pthread_self(), thread, sizeof(thread));
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        thread_ = thread;
        told_.notify_all();
    }
    // The entries once there are `count` of them, or those there are once `limit` has passed.
    std::vector<Entry> await(size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        told_.wait_for(lock, limit, [&] { return entries_.size() >= count; });
        return entries_;
    }
    std::vector<Entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The thread that called last.
    std::string thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable told_;
    std::vector<Entry> entries_;
    std::string thread_;
};

}  // namespace velorin::e2e

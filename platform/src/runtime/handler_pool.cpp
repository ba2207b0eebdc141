#include "runtime/handler_pool.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace velorin::runtime {

status_t HandlerPool::start(size_t count) {
    std::lock_guard lock(mutex_);
    if (threadCount_ > 0) {
        return kInvalidOperation;
    }
    try {
        for (size_t i = 0; i < count; ++i) {
            // Never joined: the pool, like the service loop, lasts as long as the process.
            std::thread([this] { serve(); }).detach();
            started_ = ++threadCount_;
        }
    } catch (const std::system_error&) {
        return kNoMemory;  // the threads that did start serve
    }
    return kOk;
}

void HandlerPool::submit(uid_t user, std::function<void()> task) {
    bool guest = false;
    {
        std::lock_guard lock(mutex_);
        Queue& queue = users_[user];
        queue.tasks.push_back(std::move(task));
        if (queue.tasks.size() == 1) {
            turns_.push_back(user);
        }
        // Every thread taken, by other users alone: this user's task must not wait for theirs.
        guest = idle_ == 0 && queue.running == 0 && guests_ < kMaxGuestThreads;
        if (guest) {
            ++guests_;
        }
    }
    if (!guest) {
        queued_.notify_one();
        return;
    }
    try {
        std::thread([this, user] { serveAsGuest(user); }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        --guests_;  // the task waits for a thread of the pool
    }
}

bool HandlerPool::takeLocked(uid_t* user, std::function<void()>* task) {
    if (turns_.empty()) {
        return false;
    }
    *user = turns_.front();
    turns_.pop_front();
    Queue& queue = users_[*user];
    *task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    ++queue.running;
    if (!queue.tasks.empty()) {
        turns_.push_back(*user);  // its next task after the other users' next ones
    }
    return true;
}

bool HandlerPool::takeOfLocked(uid_t user, std::function<void()>* task) {
    const auto found = users_.find(user);
    if (found == users_.end() || found->second.tasks.empty()) {
        return false;  // a thread of the pool took it meanwhile
    }
    *task = std::move(found->second.tasks.front());
    found->second.tasks.pop_front();
    ++found->second.running;
    if (found->second.tasks.empty()) {
        std::erase(turns_, user);
    }
    return true;
}

void HandlerPool::finished(uid_t user) {
    std::lock_guard lock(mutex_);
    const auto found = users_.find(user);
    if (found != users_.end() && --found->second.running == 0 && found->second.tasks.empty()) {
        users_.erase(found);
    }
}

void HandlerPool::serve() {
    pthread_setname_np(pthread_self(), kHandlerThreadName);
    for (;;) {
        uid_t user = 0;
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            queued_.wait(lock, [&] { return takeLocked(&user, &task); });
            --idle_;
        }
        task();
        task = nullptr;  // what it holds goes before the next one is taken
        finished(user);
    }
}

void HandlerPool::serveAsGuest(uid_t user) {
    pthread_setname_np(pthread_self(), kHandlerThreadName);
    std::function<void()> task;
    std::unique_lock lock(mutex_);
    // Its user's call, then those of users who wait with nothing running (they came while every
    // guest was taken), until none is left.
    for (bool taken = takeOfLocked(user, &task); taken; taken = takeStarvingLocked(&user, &task)) {
        lock.unlock();
        task();
        task = nullptr;
        finished(user);
        lock.lock();
    }
    --guests_;
}

bool HandlerPool::takeStarvingLocked(uid_t* user, std::function<void()>* task) {
    for (const uid_t waiting : turns_) {
        const auto found = users_.find(waiting);
        if (found != users_.end() && found->second.running == 0) {
            *user = waiting;
            return takeOfLocked(waiting, task);
        }
    }
    return false;
}

}  // namespace velorin::runtime

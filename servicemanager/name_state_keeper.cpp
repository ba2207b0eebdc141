/*
 * Passes lists of names from the calling thread to a writer thread through a single slot, where a
 * newer list replaces one not yet picked up. The writer empties the slot under the mutex, writes
 * with the mutex released, then locks again to store the status. Ending sets a flag, wakes the
 * writer and joins it.
 */
#include "name_state_keeper.h"

#include <pthread.h>

#include <utility>

namespace velorin::servicemanager {

NameStateKeeper::NameStateKeeper(std::string path, Report report, WriteFunction write)
    : path_(std::move(path)),
      report_(std::move(report)),
      write_(std::move(write)),
      thread_([this] { run(); }) {}

NameStateKeeper::~NameStateKeeper() {
    (void)end(std::nullopt);
}

void NameStateKeeper::write(std::vector<HeldName> names) {
    {
        std::lock_guard lock(mutex_);
        if (ending_) {
            return;
        }
        waiting_ = std::move(names);
    }
    changed_.notify_one();
}

status_t NameStateKeeper::finish(std::vector<HeldName> names) {
    return end(std::move(names));
}

status_t NameStateKeeper::end(std::optional<std::vector<HeldName>> last) {
    {
        std::lock_guard lock(mutex_);
        // The destructor after finish() returns here, so the thread is not joined twice.
        if (ending_) {
            return lastStatus_;
        }
        ending_ = true;
        if (last) {
            waiting_ = std::move(last);
        }
    }
    changed_.notify_one();
    thread_.join();
    std::lock_guard lock(mutex_);
    return lastStatus_;
}

void NameStateKeeper::run() {
    pthread_setname_np(pthread_self(), "names-writer");
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return waiting_ || ending_; });
        // The slot is tested, not the flag: a list handed over together with the ending is still
        // written.
        if (!waiting_) {
            return;  // ending, and everything handed over is written
        }
        std::vector<HeldName> names = std::move(*waiting_);
        waiting_.reset();
        lock.unlock();
        const status_t status = write_(path_, names);
        names = {};  // gone before the next wait, not kept until the next write
        if (report_) {
            report_(status);
        }
        lock.lock();
        lastStatus_ = status;
    }
}

}  // namespace velorin::servicemanager

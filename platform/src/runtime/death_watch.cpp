/*
 * Keeps the observers of one remote object and tells them once its connection has ended. The first
 * add() on a live connection sets the loop's watch, which later ones share; when it fires, end()
 * marks the state and deliver() calls the observers. mutex_ guards the list and flags, but is not
 * held while observers run.
 */
#include "runtime/death_watch.h"

#include <algorithm>
#include <utility>

#include "runtime/service_loop.h"

namespace velorin::runtime {

status_t DeathWatch::add(const sp<DeathObserver>& observer) {
    if (!observer) {
        return kBadValue;
    }
    bool deliverNow = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return kDeadObject;
        }
        observers_.push_back(observer);
        if (!connection_->isAlive()) {
            ended_ = true;  // an object whose connection has ended, or never was
        }
        if (ended_) {
            deliverNow = true;
        } else if (watchKey_ == 0) {
            // The callback holds a weak pointer, so a watch left in the loop does not keep this
            // object alive.
            watchKey_ = ServiceLoop::instance().watchEnd(connection_, [weak = weak_from_this()] {
                if (const std::shared_ptr<DeathWatch> watch = weak.lock()) {
                    watch->end();
                }
            });
        }
    }
    if (deliverNow) {
        // Posted to the loop rather than called here, so the observer does not run inside its own
        // add().
        ServiceLoop::instance().post([weak = weak_from_this()] {
            if (const std::shared_ptr<DeathWatch> watch = weak.lock()) {
                watch->deliver();
            }
        });
    }
    // Outside the lock: the loop's thread takes it to deliver, and a join waits for that thread.
    ServiceLoop::instance().ensureServing();
    return kOk;
}

status_t DeathWatch::cancel(const sp<DeathObserver>& observer) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(observers_.begin(), observers_.end(), observer);
    if (found == observers_.end()) {
        return kNameNotFound;
    }
    // Removes one entry only: an observer added twice needs two cancels.
    observers_.erase(found);
    return kOk;
}

void DeathWatch::close() {
    uint64_t key = 0;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        observers_.clear();
        key = std::exchange(watchKey_, 0);
    }
    if (key != 0) {
        ServiceLoop::instance().stopWatching(key);
    }
}

void DeathWatch::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    deliver();
}

void DeathWatch::deliver() {
    std::vector<sp<DeathObserver>> told;
    {
        std::lock_guard lock(mutex_);
        // Emptying the list under the lock gives each entry one notice even if deliver() runs
        // again, and lets an observer call add() or cancel() without deadlock.
        told.swap(observers_);
    }
    for (const sp<DeathObserver>& observer : told) {
        observer->onObjectDeath();
    }
}

}  // namespace velorin::runtime

// Who runs the service loop: a thread that joins it, else the runtime's own; the handler threads.
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "runtime/served_connection.h"
#include "runtime/service_loop.h"
#include "runtime/termination_signals.h"
#include "velorin/readiness.h"
#include "velorin/service.h"

namespace velorin::runtime {

void ServiceLoop::ensureServing() {
    std::lock_guard lock(threadMutex_);
    if (joined_ || (loopThread_.joinable() && !loopThreadEnded_)) {
        return;
    }
    if (loopThread_.joinable()) {
        loopThread_.join();  // stopped by stopServiceLoop; serve again
    }
    loopThreadEnded_ = false;
    loopThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), kLoopThreadName);
        tOnLoopThread = true;
        (void)loop_.run();
        loopThreadEnded_ = true;
    });
}

status_t ServiceLoop::setHandlerThreads(size_t count) {
    if (count == 0 || count > kMaxHandlerThreads) {
        return kBadValue;
    }
    // One thread is the loop's own: handlers run there, one at a time.
    return count == 1 ? kOk : handlers_.start(count);
}

int ServiceLoop::join(bool handleTerminationSignals) {
    if (loop_.valid() != kOk) {
        return 1;
    }
    {
        std::lock_guard lock(threadMutex_);
        if (joined_ || std::this_thread::get_id() == loopThread_.get_id()) {
            return 1;
        }
        joined_ = true;
        if (loopThread_.joinable()) {
            // The runtime's thread hands over: what it served, this thread serves from now on.
            loop_.stop();
            loopThread_.join();
        }
    }

    if (handleTerminationSignals) {
        catchTerminationSignals();
        // A caller may hold them blocked until now, so that none is lost before the loop runs.
        unblockTerminationSignals();
    }
    notifyReady();
    tOnLoopThread = true;
    const status_t status = loop_.run();
    tOnLoopThread = false;
    if (handleTerminationSignals) {
        releaseTerminationSignals();
    }
    {
        std::lock_guard lock(threadMutex_);
        joined_ = false;
    }
    return status == kOk ? 0 : 1;
}

}  // namespace velorin::runtime

namespace velorin {

int joinServiceLoop(bool handleTerminationSignals) {
    return runtime::ServiceLoop::instance().join(handleTerminationSignals);
}

void stopServiceLoop() {
    runtime::ServiceLoop::instance().stop();
}

status_t setHandlerThreads(size_t count) {
    return runtime::ServiceLoop::instance().setHandlerThreads(count);
}

void setMaxConnectionsPerUser(size_t connections) {
    runtime::ServiceLoop::instance().setMaxConnectionsPerUser(std::max<size_t>(connections, 1));
}

}  // namespace velorin

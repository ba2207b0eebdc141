// Who runs the service loop: a thread that joins it, the application's own event loop, else the
// runtime's own thread; the handler threads.
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "runtime/log_rate_limit.h"
#include "runtime/served_connection.h"
#include "runtime/service_loop.h"
#include "runtime/termination_signals.h"
#include "velorin/application_loop.h"
#include "velorin/readiness.h"
#include "velorin/service.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

void ServiceLoop::ensureServing() {
    std::lock_guard lock(threadMutex_);
    if (joined_ || application_ || (loopThread_.joinable() && !loopThreadEnded_)) {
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

void ServiceLoop::handOver(std::thread runtimeThread) {
    if (runtimeThread.joinable()) {
        // The runtime's thread hands over: what it served, the next thread serves from now on.
        // Outside threadMutex_: what it runs meanwhile may ask for a thread (ensureServing),
        // which the flag set before tells that one serves.
        if (!loopThreadEnded_) {
            loop_.stop();
        }
        runtimeThread.join();
    }
}

status_t ServiceLoop::useApplicationLoop() {
    if (const status_t status = loop_.valid(); status != kOk) {
        return status;
    }
    std::thread runtimeThread;
    {
        std::lock_guard lock(threadMutex_);
        if (application_) {
            return tOnLoopThread ? kOk : kInvalidOperation;
        }
        if (joined_ ||
            (loopThread_.joinable() && std::this_thread::get_id() == loopThread_.get_id())) {
            return kInvalidOperation;
        }
        application_ = true;
        runtimeThread = std::move(loopThread_);
    }
    handOver(std::move(runtimeThread));
    tOnLoopThread = true;  // for good: a call out from this thread reads its own reply
    return kOk;
}

int ServiceLoop::applicationLoopDescriptor() const {
    return application_ ? loop_.descriptor() : -1;
}

int ServiceLoop::applicationLoopTimeout() const {
    // The schedule belongs to the loop's thread; another has nothing to wait for.
    return application_ && tOnLoopThread ? loop_.timeout() : -1;
}

bool ServiceLoop::dispatchApplicationLoop() {
    const bool loopThread = application_ && tOnLoopThread;
    if (!loopThread || dispatching_) {
        // The application's own fault, told where its developer looks; its loop goes on.
        static LogRateLimit misuses;
        size_t heldBack = 0;
        if (misuses.admit(&heldBack)) {
            logLine() << "dispatchServiceLoop() was called "
                      << (loopThread ? "from a function that it runs"
                                     : "on a thread that does not run the service loop")
                      << "; it did nothing" << endl;
        }
        return true;
    }
    dispatching_ = true;
    const bool serving = loop_.runReady();
    dispatching_ = false;
    return serving;
}

int ServiceLoop::join(bool handleTerminationSignals) {
    if (loop_.valid() != kOk) {
        return 1;
    }
    std::thread runtimeThread;
    {
        std::lock_guard lock(threadMutex_);
        if (joined_ || application_ || std::this_thread::get_id() == loopThread_.get_id()) {
            return 1;
        }
        joined_ = true;
        runtimeThread = std::move(loopThread_);
    }
    handOver(std::move(runtimeThread));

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

status_t useApplicationLoop() {
    return runtime::ServiceLoop::instance().useApplicationLoop();
}

int serviceLoopDescriptor() {
    return runtime::ServiceLoop::instance().applicationLoopDescriptor();
}

int serviceLoopTimeout() {
    return runtime::ServiceLoop::instance().applicationLoopTimeout();
}

bool dispatchServiceLoop() {
    return runtime::ServiceLoop::instance().dispatchApplicationLoop();
}

status_t setHandlerThreads(size_t count) {
    return runtime::ServiceLoop::instance().setHandlerThreads(count);
}

void setMaxConnectionsPerUser(size_t connections) {
    runtime::ServiceLoop::instance().setMaxConnectionsPerUser(std::max<size_t>(connections, 1));
}

}  // namespace velorin

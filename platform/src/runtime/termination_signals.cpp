/*
 * Makes SIGTERM and SIGINT stop the service loop, and can put back the handling they had before.
 * Catching and releasing share one process-wide record under a mutex; the signal handler does not
 * touch it, as it could interrupt the thread that holds that mutex. Unblocking is separate and
 * changes the calling thread's signal mask.
 */
#include "runtime/termination_signals.h"

#include <signal.h>

#include <cerrno>
#include <iterator>
#include <mutex>

#include "runtime/service_loop.h"
#include "velorin/service.h"

namespace velorin::runtime {
namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT};

void onTerminationSignal(int /*signal*/) {
    // The handler can interrupt code that is about to read errno, so the value must be the same
    // afterwards.
    const int savedErrno = errno;
    stopServiceLoop();
    errno = savedErrno;
}

// previous[i] belongs to kTerminationSignals[i]; the array takes its size from that list.
struct Dispositions {
    std::mutex mutex;
    bool caught = false;
    struct sigaction previous[std::size(kTerminationSignals)] = {};
};

Dispositions& dispositions() {
    // Never destroyed: a signal may come while static objects go at exit.
    static auto* const state = new Dispositions;
    return *state;
}

}  // namespace

void catchTerminationSignals() {
    // Made here, since a signal handler must not be the first to make it.
    ServiceLoop::instance();
    Dispositions& state = dispositions();
    std::lock_guard lock(state.mutex);
    // Installing twice would save this file's own handler as the previous one, and releasing could
    // no longer restore the original.
    if (state.caught) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i) {
        sigaction(kTerminationSignals[i], &action, &state.previous[i]);
    }
    state.caught = true;
}

void releaseTerminationSignals() {
    Dispositions& state = dispositions();
    std::lock_guard lock(state.mutex);
    if (!state.caught) {
        return;
    }
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i) {
        sigaction(kTerminationSignals[i], &state.previous[i], nullptr);
    }
    state.caught = false;
}

void unblockTerminationSignals() {
    sigset_t termination;
    sigemptyset(&termination);
    for (const int signal : kTerminationSignals) {
        sigaddset(&termination, signal);
    }
    // A signal already pending is delivered here, so the handlers need to be installed before this
    // call.
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
}

}  // namespace velorin::runtime

namespace velorin {

void catchTerminationSignals() {
    runtime::catchTerminationSignals();
}

}  // namespace velorin

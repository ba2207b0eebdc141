// The service loop run by the application's own loop: which thread may run it, what its
// descriptor and timeout tell, stops, and the hand-over from the runtime's thread. Each case runs
// in a child of its own, since the choice holds for the process's life.
#include "velorin/application_loop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/service_loop.h"
#include "velorin/service.h"

namespace velorin::runtime::testing {
namespace {

// Ends the child with a message when `holds` is false.
void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::_Exit(1);
    }
}

bool readable() {
    pollfd entry{serviceLoopDescriptor(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

size_t threadCount() {
    size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (const dirent* entry = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    if (tasks != nullptr) {
        ::closedir(tasks);
    }
    return count;
}

// Runs `body` in a child, which must end with status 0 and write `log` (a pattern) to stderr.
template <typename Body>
void inChild(Body body, const char* log = "") {
    EXPECT_EXIT(
        {
            body();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), log);
}

TEST(ApplicationLoopTest, OnlyTheThreadThatTookTheLoopRunsIt) {
    inChild(
        [] {
            check(serviceLoopDescriptor() == -1, "no descriptor before");
            check(serviceLoopTimeout() == -1, "no timeout before");
            check(dispatchServiceLoop(), "a dispatch before does nothing");
            check(useApplicationLoop() == kOk, "taken");
            check(useApplicationLoop() == kOk, "taken again by the same thread");
            check(serviceLoopDescriptor() >= 0, "a descriptor");
            std::thread other([] {
                check(useApplicationLoop() == kInvalidOperation, "another thread may not take it");
                check(serviceLoopTimeout() == -1, "another thread has no timeout");
                check(dispatchServiceLoop(), "another thread's dispatch does nothing");
            });
            other.join();
            check(joinServiceLoop(false) == 1, "nobody joins it then");
            // A round inside a round does nothing.
            bool inner = false;
            ServiceLoop::instance().post([&] { inner = dispatchServiceLoop(); });
            check(dispatchServiceLoop() && inner, "a round inside a round");
        },
        "thread that does not run the service loop(.|\n)*from a function that it runs");
}

TEST(ApplicationLoopTest, StopsAndTimersReachTheApplicationsLoop) {
    inChild([] {
        // A stop asked before the loop runs is kept for its first round.
        stopServiceLoop();
        check(useApplicationLoop() == kOk, "taken");
        check(readable(), "the stop shows on the descriptor");
        check(!dispatchServiceLoop(), "the first round reports the stop");
        check(dispatchServiceLoop(), "once");
        // From another thread, and scheduled: the descriptor tells first, then the timeout.
        bool ran = false;
        std::thread other([&] {
            ServiceLoop::instance().schedule(std::chrono::milliseconds(50), [&] { ran = true; });
        });
        other.join();
        check(serviceLoopTimeout() == -1 && readable(), "the schedule shows on the descriptor");
        check(dispatchServiceLoop(), "a round");
        const int timeout = serviceLoopTimeout();
        check(timeout > 0 && timeout <= 50 && !readable() && !ran, "then as a timeout");
        pollfd entry{serviceLoopDescriptor(), POLLIN, 0};
        check(::poll(&entry, 1, timeout) == 0, "nothing else wakes the loop");
        while (!ran) {
            // A poll that ends a little early comes back for the rest.
            check(::poll(&entry, 1, serviceLoopTimeout()) >= 0 && dispatchServiceLoop(), "round");
        }
        check(serviceLoopTimeout() == -1, "nothing left scheduled");
    });
}

TEST(ApplicationLoopTest, TheRuntimesThreadHandsOverAndNoneStartsAgain) {
    inChild([] {
        const size_t alone = threadCount();
        ServiceLoop::instance().ensureServing();
        check(threadCount() == alone + 1, "the runtime's thread serves");
        check(useApplicationLoop() == kOk, "taken from it");
        check(threadCount() == alone, "it has ended");
        ServiceLoop::instance().ensureServing();
        check(threadCount() == alone, "and none starts again");
    });
}

// What the runtime's thread runs while it hands over may ask for a thread of its own: it learns
// that one serves, rather than wait for the one that waits for it.
TEST(ApplicationLoopTest, TheHandOverWaitsForNothingThatTheRuntimesThreadRuns) {
    inChild([] {
        ServiceLoop& loop = ServiceLoop::instance();
        std::atomic<bool> running{false};
        loop.post([&] {
            running = true;
            while (loop.applicationLoopDescriptor() < 0) {
                loop.ensureServing();  // as a handler that watches a death or passes an object
            }
        });
        loop.ensureServing();
        while (!running) {
            std::this_thread::yield();
        }
        check(useApplicationLoop() == kOk, "taken while the runtime's thread runs a task");
    });
}

}  // namespace
}  // namespace velorin::runtime::testing

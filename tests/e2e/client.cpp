/*
 * Runs a test's client body in the test's own process under a watchdog thread, or in a forked
 * child when it must be another user or run alongside the test. Either way it connects first, and
 * without a service manager the body is not called. A child reports through its exit status, which
 * carries eight bits, so a body's result must stay below 256. A Handoff shared with a child has to
 * exist before the fork, since the child inherits its pipe.
 */
#include "client.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "peer_wait.h"
#include "process.h"

namespace velorin::e2e {
namespace {

std::string currentTestName() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test == nullptr ? "?" : std::string(test->test_suite_name()) + "." + test->name();
}

}  // namespace

// The thread starts here and uses the other members at once, so `thread_` must stay the last one
// declared.
ClientGuard::ClientGuard() : test_(currentTestName()), thread_([this] { watch(); }) {}

ClientGuard::~ClientGuard() {
    {
        // Set under the lock, or the notification could fall between the watcher's check and its
        // sleep and be lost.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_one();
    thread_.join();
}

void ClientGuard::watch() {
    std::unique_lock lock(mutex_);
    if (!finished_.wait_for(lock, kProcessEndLimit, [this] { return done_; })) {
        std::fprintf(stderr, "%s: a client in the test's process did not finish within %lld s\n",
                     test_.c_str(), static_cast<long long>(kProcessEndLimit.count()));
        std::abort();
    }
}

int runClient(const System& system, const ClientBody& body, const UserIdentity* user) {
    if (user != nullptr) {
        // Only a process of its own can become another user.
        return ClientProcess(system, body, user).wait();
    }
    // Declared before the manager and so destroyed after it: the limit covers the connection's
    // release too.
    const ClientGuard guard;
    const sp<ServiceManager> manager = connectServiceManager(system.socketPath().c_str());
    return manager ? body(*manager) : kClientNoServiceManager;
}

ClientProcess::ClientProcess(const System& system, const ClientBody& body,
                             const UserIdentity* user) {
    pid_ = fork();
    if (pid_ == 0) {
        // The uid changes last, because a process that is no longer root may not change its
        // groups.
        if (user != nullptr &&
            (setresgid(user->gid, user->gid, user->gid) != 0 || setgroups(0, nullptr) != 0 ||
             setresuid(user->uid, user->uid, user->uid) != 0)) {
            _exit(kClientCannotSwitchUser);
        }
        alarm(static_cast<unsigned>(kOrphanGuard.count()));
        int result = kClientNoServiceManager;
        if (const sp<ServiceManager> manager = connectServiceManager(system.socketPath().c_str())) {
            result = body(*manager);
        }
        // _exit skips the test program's exit handlers and flushes no buffers, so the output is
        // flushed by hand.
        flushConsole();
        _exit(result);
    }
}

ClientProcess::~ClientProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

int ClientProcess::wait() {
    if (pid_ <= 0) {
        return 0;
    }
    // Clears the pid first, so that the destructor cannot signal a number the kernel has since
    // reused.
    const int status = reapWithin(std::exchange(pid_, -1), kProcessEndLimit, "the client");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Handoff::Handoff() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
}

void Handoff::pass() const {
    const char token = 1;
    while (::write(write_.get(), &token, 1) < 0 && errno == EINTR) {
    }
}

::testing::AssertionResult Handoff::take(std::chrono::seconds limit) const {
    if (!wire::readableBefore(read_.get(), std::chrono::steady_clock::now() + limit)) {
        return ::testing::AssertionFailure()
               << "the turn was not passed within " << limit.count() << " s";
    }
    char token = 0;
    ssize_t got = 0;
    while ((got = ::read(read_.get(), &token, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) {
        return ::testing::AssertionFailure() << "the pipe of turns ended instead of passing one";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace velorin::e2e

// Runs client code of the runtime against a system's service manager, over a connection of its
// own: in the test's process, or in a child process where a test needs one (a client that is
// another user, a client that blocks in a call while the test goes on).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "system.h"
#include "velorin/ipc.h"
#include "velorin/text.h"
#include "wait_limits.h"

namespace velorin::e2e {

// `body` returns 0 for success and a distinct number for each way it can fail.
using ClientBody = std::function<int(ServiceManager&)>;

// Result of a client whose runtime found no service manager.
inline constexpr int kClientNoServiceManager = 100;
// Exit status of a client that could not become the user it was to run as.
inline constexpr int kClientCannotSwitchUser = 101;

// While it lives, a client runs in the test's process: past kProcessEndLimit it ends the test
// program with a message that names the test, so that a call that hangs does not leave the test
// silent until ctest's timeout.
class ClientGuard {
  public:
    ClientGuard();
    ~ClientGuard();
    ClientGuard(const ClientGuard&) = delete;
    ClientGuard& operator=(const ClientGuard&) = delete;

  private:
    void watch();

    const std::string test_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread thread_;
};

class ClientProcess {
  public:
    // With `user`, the client becomes that user (uid and gid, no supplementary groups) before it
    // connects: the test must run as root then.
    ClientProcess(const System& system, const ClientBody& body, const UserIdentity* user = nullptr);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // The body's result; -1 when the child was killed. A client that has not ended within
    // kProcessEndLimit is killed, and the test fails saying so.
    int wait();

  private:
    pid_t pid_ = -1;
};

// One byte at a time over a pipe, so that a test and a client child it forked take turns: one
// passes, the other takes (and waits until it is passed, at most kHandoffLimit).
class Handoff {
  public:
    Handoff();
    void pass() const;
    // `limit`: a turn that comes after long work (it guards against a hang, and times nothing).
    ::testing::AssertionResult take(std::chrono::seconds limit = kHandoffLimit) const;

  private:
    UniqueFd read_;
    UniqueFd write_;
};

// Runs `body` to its end and returns its result: in this process, or with `user` in a child
// that becomes that user.
int runClient(const System& system, const ClientBody& body, const UserIdentity* user = nullptr);

}  // namespace velorin::e2e

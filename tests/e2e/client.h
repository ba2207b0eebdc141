// Runs client code of the runtime in a child process of its own, so that every test gets a
// fresh process-wide service manager connection for its own private daemon.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>

#include "system.h"
#include "velorin/ipc.h"
#include "velorin/text.h"

namespace velorin::e2e {

// `body` returns 0 for success and a distinct number for each way it can fail.
using ClientBody = std::function<int(ServiceManager&)>;

// Exit status of a client whose runtime found no service manager.
inline constexpr int kClientNoServiceManager = 100;
// Exit status of a client that could not become the user it was to run as.
inline constexpr int kClientCannotSwitchUser = 101;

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
    ::testing::AssertionResult take() const;

  private:
    UniqueFd read_;
    UniqueFd write_;
};

inline int runClient(const System& system, const ClientBody& body,
                     const UserIdentity* user = nullptr) {
    return ClientProcess(system, body, user).wait();
}

}  // namespace velorin::e2e

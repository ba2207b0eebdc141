// Runs client code of the runtime in a child process of its own, so that every test gets a
// fresh process-wide service manager connection for its own private daemon.
#pragma once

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

class ClientProcess {
  public:
    ClientProcess(const System& system, const ClientBody& body);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // The body's result; -1 when the child was killed (a guard alarm ends a hung client).
    int wait();

  private:
    pid_t pid_ = -1;
};

inline int runClient(const System& system, const ClientBody& body) {
    return ClientProcess(system, body).wait();
}

}  // namespace velorin::e2e

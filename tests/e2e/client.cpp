#include "client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velorin::e2e {

// Time after which a hung client is ended, so that a test fails instead of waiting for ever.
constexpr unsigned kClientGuardSeconds = 60;

ClientProcess::ClientProcess(const System& system, const ClientBody& body) {
    pid_ = fork();
    if (pid_ == 0) {
        for (const auto& [name, value] : system.clientEnvironment()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        alarm(kClientGuardSeconds);
        int result = kClientNoServiceManager;
        if (const sp<ServiceManager> manager = defaultServiceManager()) {
            result = body(*manager);
        }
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
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velorin::e2e

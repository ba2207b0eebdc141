#include "client.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velorin::e2e {

// Time after which a hung client is ended, so that a test fails instead of waiting for ever.
constexpr unsigned kClientGuardSeconds = 60;

ClientProcess::ClientProcess(const System& system, const ClientBody& body,
                             const UserIdentity* user) {
    pid_ = fork();
    if (pid_ == 0) {
        if (user != nullptr &&
            (setresgid(user->gid, user->gid, user->gid) != 0 || setgroups(0, nullptr) != 0 ||
             setresuid(user->uid, user->uid, user->uid) != 0)) {
            _exit(kClientCannotSwitchUser);
        }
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

bool Handoff::take() const {
    char token = 0;
    ssize_t got = 0;
    while ((got = ::read(read_.get(), &token, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
}

}  // namespace velorin::e2e

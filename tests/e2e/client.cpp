#include "client.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "peer_wait.h"
#include "process.h"

namespace velorin::e2e {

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
        alarm(static_cast<unsigned>(kOrphanGuard.count()));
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
    if (pid_ <= 0) {
        return 0;
    }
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

::testing::AssertionResult Handoff::take() const {
    if (!wire::readableBefore(read_.get(), std::chrono::steady_clock::now() + kHandoffLimit)) {
        return ::testing::AssertionFailure()
               << "the turn was not passed within " << kHandoffLimit.count() << " s";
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

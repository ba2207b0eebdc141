/*
 * Starts a service's process and learns how it ended, without waiting on one that runs.
 * launchProcess forks; the child, in becomeService, sheds what it inherited, takes on the
 * service's identity and calls execve, and if a step fails it writes the step and its errno to a
 * pipe. A successful exec closes the child's end, so launchFailure finds either a report or
 * nothing. Once the pidfd shows the end, reapProcess collects the wait status and
 * describeWaitStatus puts it into words.
 */
#include "process_launch.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_status.h"

namespace velorin::servicemanager {

namespace {

// What the child reports when a step fails: which step, and its errno.
enum class LaunchStep : int { kSession = 1, kStandardStreams, kGroups, kGroup, kUser, kRun };
struct LaunchReport {
    LaunchStep step;
    int error;
};

constexpr int kExitCannotLaunch = 127;
// Marks the descriptors close-on-exec instead of closing them at once, so failChild can still
// write to the pipe.
constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC

const char* describeStep(LaunchStep step) {
    switch (step) {
        case LaunchStep::kSession:
            return "cannot start a session";
        case LaunchStep::kStandardStreams:
            return "cannot open /dev/null";
        case LaunchStep::kGroups:
            return "cannot set the user's groups";
        case LaunchStep::kGroup:
            return "cannot change group";
        case LaunchStep::kUser:
            return "cannot change user";
        case LaunchStep::kRun:
            return "cannot run the command";
    }
    return "cannot start";
}

// errno is read before another call can change it. _exit skips the exit handlers and stdio buffers
// copied from the daemon.
[[noreturn]] void failChild(int pipe, LaunchStep step) {
    const LaunchReport report{step, errno};
    (void)!::write(pipe, &report, sizeof(report));
    ::_exit(kExitCannotLaunch);
}

// In the child, between fork and exec: async-signal-safe calls only, as the daemon has threads.
[[noreturn]] void becomeService(const ServiceDeclaration& declaration, char* const* argv,
                                char* const* envp, int pipe, bool changeUser) {
    // A blocked signal or an ignored SIGPIPE would outlast exec and carry over to the service.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::setsid() < 0) {
        failChild(pipe, LaunchStep::kSession);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
        failChild(pipe, LaunchStep::kStandardStreams);
    }
    // Whatever the daemon holds that is not marked so already goes on exec; the report pipe too.
    (void)::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec);
    // Groups, then gid, then uid: once the user is no longer root, the right to change the groups
    // is gone. Real, effective and saved ids are set together, so none of the daemon's stays
    // behind.
    if (changeUser) {
        const std::vector<gid_t>& groups = declaration.user.groups;
        if (::setgroups(groups.size(), groups.data()) != 0) {
            failChild(pipe, LaunchStep::kGroups);
        }
        if (::setresgid(declaration.gid, declaration.gid, declaration.gid) != 0) {
            failChild(pipe, LaunchStep::kGroup);
        }
        if (::setresuid(declaration.user.uid, declaration.user.uid, declaration.user.uid) != 0) {
            failChild(pipe, LaunchStep::kUser);
        }
    }
    if (::chdir("/") != 0) {
        failChild(pipe, LaunchStep::kRun);
    }
    ::execve(argv[0], argv, envp);
    failChild(pipe, LaunchStep::kRun);
}

// The pointers borrow from `strings`, which must outlive them unchanged; execve finds the end of
// the list by the null.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& text : strings) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

status_t launchProcess(const ServiceDeclaration& declaration,
                       const std::vector<std::string>& environment, LaunchedProcess* launched) {
    // Everything the child needs is made before the fork: after it, the child may not allocate.
    const std::vector<char*> argv = pointersTo(declaration.command);
    const std::vector<char*> envp = pointersTo(environment);
    const bool changeUser = ::geteuid() == 0;
    int pipe[2];
    // Closing on exec makes success show as an empty pipe; non-blocking keeps launchFailure from
    // waiting on a child that still runs.
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return statusFromErrno(errno);
    }
    UniqueFd readEnd(pipe[0]);
    UniqueFd writeEnd(pipe[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return statusFromErrno(errno);
    }
    if (pid == 0) {
        becomeService(declaration, argv.data(), envp.data(), writeEnd.get(), changeUser);
    }
    writeEnd.reset();
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        const status_t status = statusFromErrno(errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);  // a child just killed: this wait is short and bounded
        return status;
    }
    (void)::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    launched->pid = pid;
    launched->pidfd = std::move(pidfd);
    launched->failure = std::move(readEnd);
    return kOk;
}

// Takes the report out of the pipe, so a second call returns an empty text. A command that does
// not exist gives "cannot run the command: No such file or directory".
std::string launchFailure(const LaunchedProcess& launched) {
    LaunchReport report{};
    if (!launched.failure ||
        ::read(launched.failure.get(), &report, sizeof(report)) != sizeof(report)) {
        return {};
    }
    return std::string(describeStep(report.step)) + ": " + std::strerror(report.error);
}

bool reapProcess(const LaunchedProcess& launched, int* status) {
    // Zeroed because waitid also returns 0 when the child still runs; si_pid left at 0 tells the
    // two apart.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(launched.pid), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0) {
        return false;
    }
    *status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
    return true;
}

// Exit status 3 arrives as 768 (3 shifted left by 8) and reads "exited with status 3"; a death by
// SIGKILL arrives as 9.
std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    return "killed by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace velorin::servicemanager

/*
 * Starts, watches and ends the child processes that the end-to-end tests run against. ChildProcess
 * and runCommand both go through spawn, which lays out the arguments and environment before fork
 * and sets up descriptors, user and limits between fork and exec. A ChildProcess owns its child by
 * pid until wait or a move takes the pid out of it, and reapWithin then collects the end, killing
 * a child that is late. ReadinessSocket covers the time between start and use, and has to be bound
 * before the child sends its message. The remaining functions read and write files and measure a
 * process through /proc.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "peer_wait.h"

extern char** environ;

namespace velorin::e2e {
namespace {

// Runs in the forked child, hence _exit: exit would run the parent's atexit handlers and flush its
// copied stdio buffers a second time. errno is saved first because dprintf may change it.
[[noreturn]] void childFail(const char* what) {
    const int error = errno;
    dprintf(2, "e2e: %s: %s\n", what, strerror(error));
    _exit(127);
}

// O_APPEND lets several openings of one path, such as a child's stdout and stderr, add to the file
// without overwriting each other; text from an earlier child stays too.
int openOutput(const std::string& path) {
    if (path.empty()) {
        return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Everything the child needs is prepared before fork: after it only async-signal-safe calls.
struct Prepared {
    std::vector<std::string> environmentText;
    // These pointers own nothing: argv points into the strings of the ProcessOptions, envp into
    // environmentText, so both must live until the exec.
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Prepared prepare(const ProcessOptions& options) {
    Prepared prepared;
    std::vector<std::pair<std::string, std::string>> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Only the first equals sign separates, so "A=b=c" becomes the name A with the value
        // "b=c". An entry without one becomes a name with an empty value.
        const auto equals = text.find('=');
        merged.emplace_back(text.substr(0, equals),
                            equals == std::string::npos ? "" : text.substr(equals + 1));
    }
    for (const auto& [name, value] : options.environment) {
        // The inherited entry is dropped before the new one is added, as a program may take either
        // of two entries with one name. With LANG=C inherited and LANG=de in the options, the
        // child sees LANG=de alone.
        std::erase_if(merged, [&](const auto& item) { return item.first == name; });
        merged.emplace_back(name, value);
    }
    for (const auto& [name, value] : merged) {
        prepared.environmentText.push_back(name + "=" + value);
    }
    // Pointers are taken in a second pass, once the list is complete: growing the vector moves its
    // strings, and a short string's characters move with it.
    for (auto& text : prepared.environmentText) {
        prepared.envp.push_back(text.data());
    }
    prepared.envp.push_back(nullptr);
    for (const auto& word : options.argv) {
        prepared.argv.push_back(const_cast<char*>(word.c_str()));
    }
    prepared.argv.push_back(nullptr);
    return prepared;
}

pid_t spawn(const ProcessOptions& options, int stdoutFd, int stderrFd) {
    Prepared prepared = prepare(options);
    // A child that becomes another user runs its program through a descriptor opened here: the
    // build tree may lie in a home folder that only its owner may enter (mode 0700, as Debian
    // makes them), and the kernel checks the path at open but not at an exec of the descriptor.
    // The programs so run are the tree's, linked statically against the runtime, so that no
    // library of the tree has to be found by path either. Close-on-exec, so that the program
    // holds no descriptor it did not hold before (an ELF binary needs none to run).
    UniqueFd program;
    if (options.switchUser) {
        program.reset(::open(prepared.argv[0], O_RDONLY | O_CLOEXEC));
        if (!program) {
            throw std::runtime_error(std::string("cannot open ") + prepared.argv[0] + ": " +
                                     std::strerror(errno));
        }
    }
    // LISTEN_PID must name the child, which is known only after fork: the child fills it in.
    char listenPid[32] = "LISTEN_PID=";
    // A negative inheritedFd means no socket activation. Otherwise the program finds the
    // descriptor as number 3, where the LISTEN_FDS convention starts counting.
    const bool activation = options.inheritedFd >= 0;
    if (activation) {
        prepared.envp.back() = listenPid;
        prepared.environmentText.emplace_back("LISTEN_FDS=1");
        prepared.envp.push_back(prepared.environmentText.back().data());
        prepared.envp.push_back(nullptr);
    }
    const pid_t pid = fork();
    // The parent leaves here, also with -1 when fork failed; everything below runs in the child
    // and ends in an exec or in childFail.
    if (pid != 0) {
        return pid;
    }
    if (activation) {
        snprintf(listenPid + strlen("LISTEN_PID="), sizeof listenPid - strlen("LISTEN_PID="), "%d",
                 static_cast<int>(getpid()));
        // dup2 onto itself would leave the descriptor close-on-exec.
        const int handed =
            options.inheritedFd == 3 ? fcntl(3, F_SETFD, 0) : dup2(options.inheritedFd, 3);
        if (handed < 0)
            childFail("dup2");
    }
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0)
        childFail("stdin");
    // The copies made by dup2 are not close-on-exec, so the program keeps 1 and 2 while the
    // originals, opened close-on-exec, vanish at the exec.
    if (dup2(stdoutFd, 1) < 0 || dup2(stderrFd, 2) < 0)
        childFail("dup2");
    // The user id goes last: once it is given up, the process may no longer change its group or
    // clear the supplementary groups it got from the parent.
    if (options.switchUser) {
        if (setresgid(options.gid, options.gid, options.gid) != 0)
            childFail("setresgid");
        if (setgroups(0, nullptr) != 0)
            childFail("setgroups");
        if (setresuid(options.uid, options.uid, options.uid) != 0)
            childFail("setresuid");
    }
    // Zero leaves the inherited limit. Otherwise soft and hard limit are set alike, so that an
    // unprivileged program cannot raise its own again.
    if (options.descriptorLimit != 0) {
        const rlimit limit{options.descriptorLimit, options.descriptorLimit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            childFail("setrlimit");
    }
    // An ignored signal stays ignored across an exec, so a test process that ignores SIGPIPE would
    // otherwise hand that on to the program.
    signal(SIGPIPE, SIG_DFL);
    if (program) {
        fexecve(program.get(), prepared.argv.data(), prepared.envp.data());
        childFail("fexecve");
    }
    execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
    childFail("execve");
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velorin-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    // Services may run as another user in access tests; they need to reach the sockets here.
    chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(const ProcessOptions& options) {
    // A descriptor passed by the caller is used as it is and stays the caller's; stdoutPath counts
    // only without one.
    UniqueFd out(options.stdoutFd >= 0 ? -1 : openOutput(options.stdoutPath));
    UniqueFd err(openOutput(options.stderrPath));
    if ((options.stdoutFd < 0 && !out) || !err) {
        throw std::runtime_error("cannot open the child's output");
    }
    pid_ = spawn(options, options.stdoutFd >= 0 ? options.stdoutFd : out.get(), err.get());
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // The child has not been reaped yet, so its pid cannot have been reused, even if it has
    // already ended.
    pidFd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    name_ = std::filesystem::path(options.argv.at(0)).filename().string();
}

// The moved-from object is left with pid -1, which makes its destructor, signal and wait do
// nothing to the child that now belongs to this one.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidFd_(std::move(other.pidFd_)),
      name_(std::move(other.name_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first, or nobody would reap it. Without the check for
        // self-assignment this would kill the very child to be kept.
        killAndReap();
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::move(other.pidFd_);
        name_ = std::move(other.name_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    killAndReap();
}

void ChildProcess::killAndReap() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void ChildProcess::signal(int signalNumber) const {
    // The check matters beyond tidiness: kill with pid -1 signals all processes the caller may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, signalNumber);
    }
}

// Returns the raw waitpid status, not the exit code: a child that exits with 3 gives 768. A second
// call returns 0, as does one on a moved-from object.
int ChildProcess::wait() {
    if (pid_ <= 0) {
        return 0;
    }
    pidFd_.reset();
    // The pid is cleared before reaping, so the destructor cannot later signal an unrelated
    // process that got the same number.
    return reapWithin(std::exchange(pid_, -1), kProcessEndLimit, name_);
}

int reapWithin(pid_t pid, std::chrono::milliseconds limit, std::string_view name) {
    // A pidfd becomes readable when its process ends, which gives waitpid the time limit it lacks.
    // Without a pidfd the child is killed at once, since the waitpid below would otherwise wait
    // without bound.
    const UniqueFd watch(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!watch) {
        ADD_FAILURE() << "cannot watch " << name << " (pid " << pid << ") for its end";
    }
    if (!watch || !wire::readableBefore(watch.get(), std::chrono::steady_clock::now() + limit)) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << name << " (pid " << pid << ") did not end within " << limit.count()
                      << " ms; it was killed";
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

RunResult runCommand(const std::vector<std::string>& argv, const Environment& environment,
                     std::chrono::seconds timeout) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);
    ProcessOptions options;
    options.argv = argv;
    options.environment = environment;
    const pid_t pid = spawn(options, outWrite.get(), errWrite.get());
    // The parent's write ends must go: a pipe reports its end only when no writer is left, so the
    // loop below would run into the timeout.
    outWrite.reset();
    errWrite.reset();

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true;
    bool errOpen = true;
    // Both pipes are read in one loop, because a child blocked on a full stderr pipe would never
    // finish the stdout being waited for.
    while (outOpen || errOpen) {
        pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << argv.at(0) << " did not end within " << timeout.count()
                          << " s; it was killed";
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? outOpen : errOpen;
            // Tests for any event, not only POLLIN: a closed writer may show as POLLHUP alone, and
            // the read then returns 0 and marks the pipe as ended.
            if (!open || fds[i].revents == 0)
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                open = false;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            }
        }
    }
    // Closed outputs do not mean the process has ended, so it gets up to kProcessEndLimit more on
    // top of the timeout.
    const int status = reapWithin(pid, kProcessEndLimit, argv.at(0));
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ReadinessSocket::ReadinessSocket(std::string path) : path_(std::move(path)) {
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating null, which the memcpy below copies too: where
    // sun_path has 108 bytes, 107 characters fit.
    if (!socket_ || path_.size() >= sizeof address.sun_path) {
        throw std::runtime_error("cannot make the readiness socket");
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind the readiness socket");
    }
    // Sending to a Unix socket needs write permission on its file, and the service may run as
    // another user.
    chmod(path_.c_str(), 0666);
}

bool ReadinessSocket::waitReady(const ChildProcess& child, std::chrono::seconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {child.pidFd(), POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // The socket is looked at before the pidfd, so a child that reported and then ended still
        // counts as ready. Only a datagram of exactly "READY=1" does; others are skipped and the
        // wait goes on under the same deadline.
        if (fds[0].revents & POLLIN) {
            char buffer[256];
            const ssize_t got = recv(socket_.get(), buffer, sizeof buffer, 0);
            if (got > 0 && std::string_view(buffer, static_cast<size_t>(got)) == "READY=1") {
                return true;
            }
            continue;
        }
        if (fds[1].revents != 0) {
            return false;  // the child ended before it was ready
        }
    }
}

// A file that cannot be opened reads as empty text; footprintOf relies on this for a process that
// is gone.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Measuring the calling process counts the descriptor that lists the folder as well, so compare
// two measurements rather than use one as an exact number. A process that cannot be inspected adds
// no descriptors.
Footprint footprintOf(pid_t pid) {
    Footprint footprint;
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (std::filesystem::directory_iterator it(base + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++footprint.descriptors;
    }
    std::istringstream status(readFile(base + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // For "VmRSS:    1234 kB", stoul skips the blanks and stops at the unit, giving 1234.
            footprint.residentKiB = std::stoul(line.substr(std::strlen("VmRSS:")));
        }
    }
    return footprint;
}

}  // namespace velorin::e2e

/*
 * Runs the tool as a child process whose standard output is one end of a packet socket pair, and
 * collects what arrives at the other end, write by write. Standard error goes to a file that is
 * read only once the tool has ended. Output is taken from the socket only inside the calls that
 * look at it, and gathers in one string and a list of writes. The final call reads and watches for
 * the tool's exit together, then reaps it.
 */
#include "tool_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

namespace velorin::e2e {
namespace {

// More than the console writes at once (64 KiB).
constexpr size_t kLargestWrite = 256 << 10;

// The counter gives each run in this test process its own file, tool-0.err, then tool-1.err, so
// runs sharing a System do not overwrite each other.
std::string nextErrorPath(const System& system) {
    static int runs = 0;
    return system.dir().file("tool-" + std::to_string(runs++) + ".err");
}

// A packet socket pair: the test's end, and the tool's standard output in `toolEnd`.
UniqueFd outputPair(UniqueFd* toolEnd) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    toolEnd->reset(ends[1]);
    return UniqueFd(ends[0]);
}

ChildProcess startTool(const System& system, const std::vector<std::string>& arguments,
                       UniqueFd toolEnd, const std::string& errPath) {
    ProcessOptions options;
    options.argv = system.toolCommand(arguments);
    options.environment = system.clientEnvironment();
    options.stdoutFd = toolEnd.get();
    options.stderrPath = errPath;
    return ChildProcess(options);  // the tool's end closes here: it is the tool's alone
}

// Rounds up, so 0.3 ms left polls for 1 ms instead of spinning on 0. A passed deadline gives 0,
// since poll takes a negative timeout as no limit.
int pollTimeout(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ToolRun::ToolRun(System& system, const std::vector<std::string>& arguments)
    : errPath_(nextErrorPath(system)), child_([&] {
          // child_ is declared last, so out_ and errPath_ are already constructed when this runs
          // and out_ can be assigned here.
          UniqueFd toolEnd;
          out_ = outputPair(&toolEnd);
          return startTool(system, arguments, std::move(toolEnd), errPath_);
      }()) {}

bool ToolRun::readBefore(std::chrono::steady_clock::time_point deadline) {
    pollfd entry{out_.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, pollTimeout(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return false;
    }
    // Each recv takes one packet and drops what does not fit, so the buffer must exceed the
    // largest write.
    std::string bytes(kLargestWrite, '\0');
    for (;;) {
        const ssize_t received = ::recv(out_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            // Only an emptied socket counts as success; end of stream gives false, even if writes
            // were taken just before it.
            return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        writes_.emplace_back(bytes.data(), static_cast<size_t>(received));
        written_ += writes_.back();
    }
}

const std::string& ToolRun::outSoFar() {
    readBefore(std::chrono::steady_clock::now());
    return written_;
}

const std::string& ToolRun::awaitOut(const std::string& expected, std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    // Only lengths are compared, so wrong text of sufficient length returns at once and the
    // caller's comparison shows it.
    while (written_.size() < expected.size() && readBefore(deadline)) {
    }
    return written_;
}

RunResult ToolRun::finish(std::chrono::seconds guard) {
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    // Reads as it goes, so that a tool that writes more than the socket holds is not held.
    bool ended = false;
    while (!ended) {
        pollfd entries[2] = {{child_.pidFd(), POLLIN, 0}, {out_.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, pollTimeout(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;  // the guard has passed
        }
        if (entries[1].revents != 0) {
            readBefore(std::chrono::steady_clock::now());
        }
        ended = (entries[0].revents & POLLIN) != 0;
    }
    if (!ended) {
        child_.signal(SIGKILL);
    }
    // Reaps the tool in either case; after a kill the status goes unused and the result keeps its
    // default exit code.
    const int status = child_.wait();
    // The tool held the other end alone: what it wrote is all there, then the end.
    while (readBefore(std::chrono::steady_clock::now())) {
    }
    result.out = written_;
    result.err = readFile(errPath_);
    if (!ended) {
        result.err += "(the tool did not end within " + std::to_string(guard.count()) + " s)\n";
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace velorin::e2e

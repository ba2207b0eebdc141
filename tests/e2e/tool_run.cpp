/*
 * Runs the tool in the background with its output going to files, so a test can read what is
 * written while the tool still runs. finish() waits on the process descriptor up to a deadline,
 * kills the tool if need be, reaps it and only then reads both files.
 */
#include "tool_run.h"

#include <signal.h>
#include <sys/wait.h>

#include "peer_wait.h"

namespace velorin::e2e {
namespace {

// The counter advances per file, not per run: the first run writes tool-0.out and tool-1.err.
std::string nextOutputPath(const System& system, const char* stream) {
    static int runs = 0;
    return system.dir().file("tool-" + std::to_string(runs++) + "." + stream);
}

ProcessOptions toolOptions(const System& system, const std::vector<std::string>& arguments,
                           const std::string& outPath, const std::string& errPath) {
    ProcessOptions options;
    options.argv = system.toolCommand(arguments);
    options.environment = system.clientEnvironment();
    options.stdoutPath = outPath;
    options.stderrPath = errPath;
    return options;
}

}  // namespace

// child_ is declared last, so both paths are set before toolOptions() reads them.
ToolRun::ToolRun(System& system, const std::vector<std::string>& arguments)
    : outPath_(nextOutputPath(system, "out")),
      errPath_(nextOutputPath(system, "err")),
      child_(toolOptions(system, arguments, outPath_, errPath_)) {}

RunResult ToolRun::finish(std::chrono::seconds guard) {
    RunResult result;
    // A pidfd turns readable when its process ends.
    const bool ended =
        wire::readableBefore(child_.pidFd(), std::chrono::steady_clock::now() + guard);
    if (!ended) {
        child_.signal(SIGKILL);
    }
    const int status = child_.wait();
    result.out = readFile(outPath_);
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

// Child processes for end-to-end tests: start, signal, wait, capture.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/unique_fd.h"
#include "wait_limits.h"

namespace velorin::e2e {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A private directory, removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct ProcessOptions {
    std::vector<std::string> argv;
    Environment environment;  // added to (or replacing in) the test's own environment
    std::string stdoutPath;   // empty: /dev/null
    int stdoutFd = -1;        // when set, the child's standard output instead of stdoutPath
    std::string stderrPath;   // empty: /dev/null
    int inheritedFd = -1;     // handed to the child as descriptor 3 (socket activation, a hold)
    uid_t uid = 0;            // when switchUser: the child's real, effective and saved uid
    gid_t gid = 0;
    bool switchUser = false;
    rlim_t descriptorLimit = 0;  // when not 0: the child's soft and hard RLIMIT_NOFILE
};

// A running child. The destructor kills it (SIGKILL) and reaps it if it still runs, so no test
// leaves a process behind.
class ChildProcess {
  public:
    ChildProcess() = default;
    explicit ChildProcess(const ProcessOptions& options);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    int pidFd() const { return pidFd_.get(); }
    bool running() const { return pid_ > 0; }
    void signal(int signalNumber) const;
    // Waits for the end and returns the wait status (as waitpid gives it). A child that has not
    // ended within kProcessEndLimit is killed, and the test fails naming it.
    int wait();

  private:
    void killAndReap();

    pid_t pid_ = -1;
    UniqueFd pidFd_;
    std::string name_;
};

// Reaps `pid`, a child of this process, after waiting at most `limit` for its end: one still
// running then is killed, and the test fails naming it as `name`. Returns the wait status.
int reapWithin(pid_t pid, std::chrono::milliseconds limit, std::string_view name);

struct RunResult {
    std::string out;
    std::string err;
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;
};

// Runs a command to its end with its standard output and error captured; one that has not ended
// within `timeout` is killed, and the test fails naming it.
RunResult runCommand(const std::vector<std::string>& argv, const Environment& environment,
                     std::chrono::seconds timeout = kCommandLimit);

// Receives the "READY=1" datagram that the runtime and the daemon send to NOTIFY_SOCKET.
class ReadinessSocket {
  public:
    explicit ReadinessSocket(std::string path);
    const std::string& path() const { return path_; }
    // True when READY=1 came before the child ended or the guard time ran out.
    bool waitReady(const ChildProcess& child, std::chrono::seconds guard);

  private:
    std::string path_;
    UniqueFd socket_;
};

std::string readFile(const std::string& path);
// Replaces the file at `path` with `text` (a new file gets mode 0644 under the usual umask).
void writeFile(const std::string& path, const std::string& text);

// What a process holds, as /proc shows it: its open descriptors and its resident memory (VmRSS).
struct Footprint {
    size_t descriptors = 0;
    size_t residentKiB = 0;
};
Footprint footprintOf(pid_t pid);

}  // namespace velorin::e2e

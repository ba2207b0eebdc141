// A private service manager with its services, one per test.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "wait_limits.h"

namespace velorin::e2e {

// velorin-test-service's interface token when no --token is given.
inline constexpr const char* kTestServiceToken = "velorin.test.ITestService";

struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
};

class System {
  public:
    System();

    const TempDir& dir() const { return dir_; }
    const std::string& socketPath() const { return socketPath_; }
    // What a client needs to find this system's service manager.
    Environment clientEnvironment() const;

    // Starts the daemon on this system's socket and waits until it is ready; with a
    // `descriptorLimit`, under that RLIMIT_NOFILE (soft and hard, so that it cannot raise it), and
    // with `environment` added to the test's own.
    void startServiceManager(const std::vector<std::string>& extraArguments = {},
                             rlim_t descriptorLimit = 0, const Environment& environment = {});
    // startServiceManager under a policy that lets any user register any name, as far as the
    // ownership of live names lets it: for tests that run services as other users.
    void startServiceManagerOpenToAll();
    // SIGTERM, then the daemon's wait status.
    int stopServiceManager();
    ChildProcess& serviceManager() { return serviceManager_; }
    // Where the next daemon's stderr goes (by default a file in the system's directory).
    void setServiceManagerLog(std::string path) { serviceManagerLogPath_ = std::move(path); }
    // The daemon's stderr, appended to across restarts.
    const std::string& serviceManagerLogPath() const { return serviceManagerLogPath_; }
    std::string serviceManagerLog() const { return readFile(serviceManagerLogPath_); }

    // Starts velorin-test-service with NAME and `arguments`, waits until it has registered.
    ChildProcess& startTestService(const std::string& name,
                                   const std::vector<std::string>& arguments = {},
                                   const UserIdentity* user = nullptr);
    // Starts any program as a service and waits for its readiness message, up to `guard`; with a
    // `descriptorLimit`, under that RLIMIT_NOFILE (soft and hard).
    ChildProcess& startService(const std::vector<std::string>& argv,
                               const UserIdentity* user = nullptr, rlim_t descriptorLimit = 0,
                               std::chrono::seconds guard = kReadyGuard);
    // The standard error of the service started `index`-th (from 0).
    std::string serviceLog(size_t index) const;

    // Runs the `service` tool; under the command in VELORIN_E2E_TOOL_WRAPPER (words split at
    // spaces, the first a path) when that is set, such as a memory checker.
    RunResult runTool(const std::vector<std::string>& arguments) const;
    // The command line that runs the tool so.
    std::vector<std::string> toolCommand(const std::vector<std::string>& arguments) const;

    // Waits until `name` is registered, for a service that renews its registration on its own
    // schedule, which sends no signal: each check is a round trip, and their number is bounded.
    bool awaitRegistration(const std::string& name) const;

  private:
    std::string nextNotifyPath();
    std::string serviceLogPath(size_t index) const;

    TempDir dir_;
    std::string socketPath_;
    std::string serviceManagerLogPath_;
    ChildProcess serviceManager_;
    std::deque<ChildProcess> services_;
    int notifyCount_ = 0;
};

}  // namespace velorin::e2e

/*
 * Runs a service manager and its services as child processes whose sockets and default logs share
 * one temporary directory, and runs the command line tool against them. A start creates a
 * readiness socket, hands its path to the child in NOTIFY_SOCKET and returns once the child
 * reports ready, or throws with the child's log. Services and the tool find the manager through
 * clientEnvironment(), so the manager has to be up before a service can register.
 */
#include "system.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace velorin::e2e {

// Both paths are built from dir_, which the class declares ahead of them and which is therefore
// constructed first.
System::System()
    : socketPath_(dir_.file("servicemanager.socket")),
      serviceManagerLogPath_(dir_.file("servicemanager.log")) {}

Environment System::clientEnvironment() const {
    return {{"VELORIN_SERVICE_MANAGER", socketPath_}};
}

// The manager and the services draw on one counter, so successive starts get notify-0.socket,
// notify-1.socket and so on, and no two share a path.
std::string System::nextNotifyPath() {
    return dir_.file("notify-" + std::to_string(notifyCount_++) + ".socket");
}

void System::startServiceManager(const std::vector<std::string>& extraArguments,
                                 rlim_t descriptorLimit, const Environment& environment) {
    ReadinessSocket readiness(nextNotifyPath());
    ProcessOptions options;
    options.argv = {VELORIN_SERVICEMANAGER_BINARY, "--socket", socketPath_};
    options.argv.insert(options.argv.end(), extraArguments.begin(), extraArguments.end());
    options.environment = environment;
    options.environment.emplace_back("NOTIFY_SOCKET", readiness.path());
    options.stderrPath = serviceManagerLogPath_;
    options.descriptorLimit = descriptorLimit;
    serviceManager_ = ChildProcess(options);
    if (!readiness.waitReady(serviceManager_, kReadyGuard)) {
        throw std::runtime_error("the service manager did not become ready:\n" +
                                 serviceManagerLog());
    }
}

void System::startServiceManagerOpenToAll() {
    const std::string policy = dir_.file("open.policy");
    writeFile(policy, "register * *\n");
    startServiceManager({"--policy", policy});
}

int System::stopServiceManager() {
    serviceManager_.signal(SIGTERM);
    return serviceManager_.wait();
}

ChildProcess& System::startTestService(const std::string& name,
                                       const std::vector<std::string>& arguments,
                                       const UserIdentity* user) {
    std::vector<std::string> argv = {VELORIN_TEST_SERVICE_BINARY, name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return startService(argv, user);
}

ChildProcess& System::startService(const std::vector<std::string>& argv, const UserIdentity* user,
                                   rlim_t descriptorLimit, std::chrono::seconds guard) {
    ReadinessSocket readiness(nextNotifyPath());
    ProcessOptions options;
    options.argv = argv;
    options.environment = clientEnvironment();
    options.environment.emplace_back("NOTIFY_SOCKET", readiness.path());
    // Read before emplace_back adds the child, so the first service writes service-0.log, which
    // serviceLog(0) reads. A service that never becomes ready stays in services_ and keeps its
    // index.
    const std::string log = serviceLogPath(services_.size());
    options.stderrPath = log;
    options.descriptorLimit = descriptorLimit;
    if (user != nullptr) {
        options.switchUser = true;
        options.uid = user->uid;
        options.gid = user->gid;
    }
    // A deque does not move its elements when it grows at the end, so references returned earlier
    // stay valid as more services start.
    ChildProcess& child = services_.emplace_back(options);
    if (!readiness.waitReady(child, guard)) {
        throw std::runtime_error("the service " + argv.at(0) + " did not become ready:\n" +
                                 readFile(log));
    }
    return child;
}

std::string System::serviceLogPath(size_t index) const {
    return dir_.file("service-" + std::to_string(index) + ".log");
}

std::string System::serviceLog(size_t index) const {
    return readFile(serviceLogPath(index));
}

RunResult System::runTool(const std::vector<std::string>& arguments) const {
    return runCommand(toolCommand(arguments), clientEnvironment());
}

std::vector<std::string> System::toolCommand(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv;
    // With the variable set to "wrap -q", the result is wrap, -q, the tool, then its arguments.
    // Quotes have no special meaning here.
    if (const char* wrapper = std::getenv("VELORIN_E2E_TOOL_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) {
            argv.push_back(word);
        }
    }
    argv.push_back(VELORIN_SERVICE_BINARY);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

bool System::awaitRegistration(const std::string& name) const {
    constexpr int kMaxChecks = 1000;
    const std::string found = "Service " + name + ": found\n";
    // There is no pause between checks: the bound is 1000 runs of the tool, not a span of time. A
    // run that fails counts as not registered.
    for (int check = 0; check < kMaxChecks; ++check) {
        if (runTool({"check", name}).out == found) {
            return true;
        }
    }
    return false;
}

}  // namespace velorin::e2e

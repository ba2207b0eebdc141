// How a service written with the runtime's help starts: before the service manager, and with a
// stop that comes while it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "process.h"
#include "system.h"
#include "velorin/unique_fd.h"

namespace velorin::e2e {
namespace {

// Starts no service manager of its own, unlike the other fixtures: whether and when one runs is
// what these tests vary.
class ServiceStartEndToEnd : public ::testing::Test {
  protected:
    // velorin-e2e-starter NAME WAIT_MS, on this system's socket.
    ProcessOptions starter(const std::string& name, std::chrono::milliseconds wait) {
        ProcessOptions options;
        options.argv = {VELORIN_STARTER_BINARY, name, std::to_string(wait.count())};
        options.environment = system.clientEnvironment();
        options.stderrPath = system.dir().file(name + ".log");
        return options;
    }

    System system;
};

TEST_F(ServiceStartEndToEnd, AServiceStartedBeforeTheServiceManagerRegistersOnceItAnswers) {
    ReadinessSocket readiness(system.dir().file("early.notify"));
    // The seconds convert to milliseconds on the way, so the starter's argument is "20000".
    ProcessOptions options = starter("early", std::chrono::seconds(20));
    options.environment.emplace_back("NOTIFY_SOCKET", readiness.path());
    ChildProcess service(options);

    system.startServiceManager();
    EXPECT_TRUE(readiness.waitReady(service, kReadyGuard))
        << "the service did not register with the service manager that started after it:\n"
        << readFile(options.stderrPath);
    EXPECT_EQ(system.runTool({"check", "early"}).out, "Service early: found\n");
}

TEST_F(ServiceStartEndToEnd, AServiceGivesUpWaitingForTheServiceManagerAtItsLimit) {
    // No service manager is started in this test, so the 100 ms must run out and the starter must
    // exit with 1.
    ProcessOptions options = starter("lonely", std::chrono::milliseconds(100));
    ChildProcess service(options);

    const int status = service.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(readFile(options.stderrPath), "velorin-e2e-starter: no service manager answers\n");
}

TEST_F(ServiceStartEndToEnd, ATerminationSignalBetweenRegistrationAndLoopEndsTheServiceCleanly) {
    system.startServiceManager();
    int hold[2];
    // O_CLOEXEC keeps the write end out of the service. If it held a copy, closing ours would not
    // end the pipe, and the hold would never be over.
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    UniqueFd holdRead(hold[0]);
    UniqueFd holdWrite(hold[1]);
    // No waiting time is needed, as the service manager already runs.
    ProcessOptions options = starter("window", std::chrono::milliseconds(0));
    options.argv.emplace_back("--hold");
    options.inheritedFd = holdRead.get();
    ChildProcess service(options);
    holdRead.reset();

    // Registered, and held before its loop until the hold ends.
    ASSERT_TRUE(system.awaitRegistration("window")) << readFile(options.stderrPath);
    // The signal is sent before the hold ends, so the service has it before it reaches its loop
    // and must not lose it there.
    service.signal(SIGTERM);
    holdWrite.reset();

    const int status = service.wait();
    // Checked apart from the exit code: an end by the signal itself would mean that its default
    // action ran, not the service's own stop.
    ASSERT_FALSE(WIFSIGNALED(status)) << "a signal ended the service: " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(system.runTool({"check", "window"}).out, "Service window: not found\n");
}

}  // namespace
}  // namespace velorin::e2e

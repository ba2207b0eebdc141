// A service's own output reaches its standard output as it is written, while the service runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "peer_wait.h"
#include "process.h"
#include "system.h"
#include "velorin/unique_fd.h"

namespace velorin::e2e {
namespace {

// The next line on `fd`, or what came of it when no line end came within kPeerWaitLimit.
std::string nextLine(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\n') {
        if (!wire::readableBefore(fd, deadline)) {
            return line + "(no line end in time)";
        }
        const ssize_t count = ::read(fd, &byte, 1);
        if (count == 0) {
            return line + "(end of output)";
        }
        if (count == 1) {
            line += byte;
        }
    }
    return line;
}

// The service's standard output is a FIFO that the test reads while the service goes on: a line
// written with endl shows before the service waits for its next call, not at its end.
TEST(ServiceOutputEndToEnd, LinesAppearBeforeTheServiceWaitsForWork) {
    System system;
    system.startServiceManager();
    const std::string output = system.dir().file("output");
    ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
    const UniqueFd reader(::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);

    ReadinessSocket readiness(system.dir().file("talker.notify"));
    ProcessOptions options;
    options.argv = {VELORIN_TEST_SERVICE_BINARY, "talker", "--print-calls"};
    options.environment = system.clientEnvironment();
    options.environment.emplace_back("NOTIFY_SOCKET", readiness.path());
    options.stdoutPath = output;
    options.stderrPath = system.dir().file("talker.log");
    ChildProcess talker(options);
    ASSERT_TRUE(readiness.waitReady(talker, kReadyGuard)) << readFile(options.stderrPath);

    for (const char* code : {"1", "2"}) {
        SCOPED_TRACE(code);
        const RunResult call = system.runTool({"call", "talker", code});
        EXPECT_EQ(call.exitCode, 0) << call.err;
        EXPECT_EQ(nextLine(reader.get()), "call " + std::string(code) + "\n");
    }
}

}  // namespace
}  // namespace velorin::e2e

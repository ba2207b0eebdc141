// What the service manager refuses reaches the runtime's clients as what it is: a user past its
// connections hears "limit exceeded" from the tool, as a raw client of the protocol does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client.h"
#include "system.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

const UserIdentity kNobody{65534, 65534};
// The tool's exit status when the service manager fails it (docs/service.1).
constexpr int kExitServiceManagerFailed = 20;

// The tool run to its end as `user`.
RunResult runToolAs(const System& system, const UserIdentity& user,
                    const std::vector<std::string>& arguments, const std::string& tag) {
    ProcessOptions options;
    options.argv = system.toolCommand(arguments);
    options.environment = system.clientEnvironment();
    options.stdoutPath = system.dir().file(tag + ".out");
    options.stderrPath = system.dir().file(tag + ".err");
    options.switchUser = true;
    options.uid = user.uid;
    options.gid = user.gid;
    ChildProcess tool(options);
    const int status = tool.wait();
    RunResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = readFile(options.stdoutPath);
    result.err = readFile(options.stderrPath);
    return result;
}

class Refusals : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the user past its limit as another uid";
        }
        system.startServiceManager();
        system.startTestService("echo", {"--echo"});
    }

    System system;
};

// nobody holds every connection the daemon allows it; its next tool run is refused at connect,
// and the tool says so with the daemon's own status, for a listing as for a lookup.
TEST_F(Refusals, AUserPastItsConnectionLimitIsToldLimitExceeded) {
    const Handoff full;
    const Handoff done;
    ClientProcess holder(
        system,
        [&](ServiceManager&) {
            // Up to the first refusal, whatever else of this user holds one already.
            std::vector<WireConnection> held;
            for (;;) {
                WireConnection& connection =
                    held.emplace_back(WireConnection::to(system.socketPath()));
                const status_t status = connection.tokenQuery();
                if (status == kLimitExceeded) {
                    break;
                }
                if (status != kOk || held.size() > 4096) {
                    return 1;
                }
            }
            held.pop_back();
            full.pass();
            return done.take() ? 0 : 2;
        },
        &kNobody);
    ASSERT_TRUE(full.take()) << "nobody did not reach its connection limit";

    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{"list"}, "service: listing services failed: limit exceeded (-13)\n"},
        {{"check", "echo"}, "service: lookup of echo failed: limit exceeded (-13)\n"},
    };
    int run = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.arguments.front());
        const RunResult result =
            runToolAs(system, kNobody, item.arguments, "tool-" + std::to_string(run++));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, item.err);
        EXPECT_EQ(result.exitCode, kExitServiceManagerFailed);
    }
    done.pass();
    EXPECT_EQ(holder.wait(), 0) << "1: a connection within the limit failed; 2: no end";
}

}  // namespace
}  // namespace velorin::e2e

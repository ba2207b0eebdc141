// Time limits of calls across real processes: services that never answer (one stopped with
// SIGSTOP, which holds its connections but reads none of them, and one whose handler holds) and
// one that answers late.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "client.h"
#include "system.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

using std::chrono::milliseconds;

const String16 kTestToken(kTestServiceToken);
constexpr uint32_t kEchoCode = 1;
const std::string kShortLimit = "300ms";

// Has `object` echo `value` within `limit`; the echoed value lands in `echoed`.
status_t echoWithin(IBinder& object, milliseconds limit, int32_t value, int32_t* echoed) {
    Parcel request;
    request.writeInterfaceToken(kTestToken);
    request.writeInt32(value);
    Parcel reply;
    const status_t status = object.invokeWithin(limit, kEchoCode, request, &reply, 0);
    *echoed = status == kOk ? reply.readInt32() : 0;
    return status;
}

// Stops `service` and waits until it has stopped, so that nothing it would still answer is under
// way.
void stop(const ChildProcess& service) {
    service.signal(SIGSTOP);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(service.pid()), &info, WSTOPPED), 0);
}

class TimeLimitEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { system.startServiceManager(); }

    // The tool with the process default limit set to `limit`.
    RunResult runToolWithin(const std::string& limit, const std::vector<std::string>& arguments) {
        Environment environment = system.clientEnvironment();
        environment.emplace_back(kCallTimeoutVariable, limit);
        return runCommand(system.toolCommand(arguments), environment);
    }

    System system;
};

TEST_F(TimeLimitEndToEnd, TheToolGivesUpOnAServiceThatNeverAnswers) {
    system.startTestService("answers", {"--echo"});
    ChildProcess& silent = system.startTestService("silent", {"--echo"});
    ASSERT_NO_FATAL_FAILURE(stop(silent));

    const RunResult list = runToolWithin(kShortLimit, {"list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "Found 2 services:\n0\tanswers: [" + std::string(kTestServiceToken) +
                            "]\n1\tsilent: []\n");
    EXPECT_EQ(list.err, "");

    // A service whose token query times out exists: the call says what went wrong.
    const RunResult check = runToolWithin(kShortLimit, {"call", "silent", "1", "i32", "5"});
    EXPECT_EQ(check.exitCode, 10);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, "service: token query to silent failed: timed out (-10)\n");

    // One that answers the query but not the call: the call fails like any other.
    system.startTestService("held", {"--hang"});
    const RunResult call = runToolWithin(kShortLimit, {"call", "held", "1", "i32", "5"});
    EXPECT_EQ(call.exitCode, 10);
    EXPECT_EQ(call.out, "Result: Parcel(0 bytes)\n");
    EXPECT_EQ(call.err, "service: call to held failed: timed out (-10)\n");

    silent.signal(SIGCONT);
}

// A value that is not a limit leaves the built-in ones, which a live service is well within, and
// is said once; an empty one is no value.
TEST_F(TimeLimitEndToEnd, ASettingThatIsNoLimitIsSaidOnce) {
    system.startTestService("answers", {"--echo"});
    for (const std::string bad : {"soon", "5", "200", "1.5s", "-1s", "5 s", "1h"}) {
        SCOPED_TRACE(bad);
        const RunResult call = runToolWithin(bad, {"call", "answers", "1", "i32", "5"});
        EXPECT_EQ(call.exitCode, 0);
        EXPECT_EQ(call.out,
                  "Result: Parcel(4 bytes)\n"
                  "  0000: 05 00 00 00                                       |....|\n");
        EXPECT_EQ(call.err, "service: VELORIN_CALL_TIMEOUT=\"" + bad +
                                "\" is no time limit (a whole number with ms or s, such as 500ms "
                                "or 25s, or 0 for none): using 25s, and 2s for token queries\n");
    }
    const RunResult empty = runToolWithin("", {"call", "answers", "1", "i32", "5"});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.err, "");
}

// The token query has a limit of its own, a few seconds, when nothing sets one: a listing of
// stopped services ends in seconds, where the limit of other calls would take minutes, far past
// the command's limit.
TEST_F(TimeLimitEndToEnd, ATokenQueryHasItsOwnShortLimit) {
    std::string expected = "Found 3 services:\n";
    for (int i = 0; i < 3; ++i) {
        const std::string name = "stopped" + std::to_string(i);
        ChildProcess& service = system.startTestService(name);
        ASSERT_NO_FATAL_FAILURE(stop(service));
        expected += std::to_string(i) + "\t" + name + ": []\n";
    }
    const RunResult list = runCommand(system.toolCommand({"list"}), system.clientEnvironment());
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, expected);
    EXPECT_EQ(list.err, "");
}

// A caller that gives up ends its connection while a handler thread still runs its call: the
// service must go on taking connections, also those that the system gives the same descriptor.
TEST_F(TimeLimitEndToEnd, ACallerThatGivesUpLeavesTheServiceServingOthers) {
    system.startTestService("held", {"--hang", "--handler-threads", "2"});
    const RunResult call = runToolWithin(kShortLimit, {"call", "held", "1", "i32", "5"});
    EXPECT_EQ(call.err, "service: call to held failed: timed out (-10)\n");

    const std::string listed =
        "Found 1 services:\n0\theld: [" + std::string(kTestServiceToken) + "]\n";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const RunResult list = runCommand(system.toolCommand({"list"}), system.clientEnvironment());
        EXPECT_EQ(list.out, listed);
        EXPECT_EQ(list.err, "");
    }
}

TEST_F(TimeLimitEndToEnd, ALateReplyAnswersNoOtherCall) {
    ChildProcess& late = system.startTestService("late", {"--echo"});
    Handoff answered;
    Handoff stopped;
    Handoff gaveUp;
    Handoff resumed;
    ClientProcess client(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("late"));
        int32_t echoed = 0;
        if (!object || echoWithin(*object, kNoTimeLimit, 1, &echoed) != kOk || echoed != 1)
            return 1;
        answered.pass();
        if (!stopped.take())
            return 2;
        if (echoWithin(*object, milliseconds(100), 2, &echoed) != kTimedOut)
            return 3;
        gaveUp.pass();
        if (!resumed.take())
            return 4;
        // The reply to 2 comes first on the connection; this call must take the one to 3.
        if (echoWithin(*object, kNoTimeLimit, 3, &echoed) != kOk || echoed != 3)
            return 5;
        if (echoWithin(*object, milliseconds(5000), 4, &echoed) != kOk || echoed != 4)
            return 6;
        return 0;
    });
    ASSERT_TRUE(answered.take()) << "the client had no answer from the running service";
    ASSERT_NO_FATAL_FAILURE(stop(late));
    stopped.pass();
    ASSERT_TRUE(gaveUp.take()) << "the client did not give up on the stopped service";
    late.signal(SIGCONT);
    resumed.pass();
    EXPECT_EQ(client.wait(), 0);
}

}  // namespace
}  // namespace velorin::e2e

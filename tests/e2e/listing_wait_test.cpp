// `service list` beside a process that never answers: however many names that process holds, the
// listing waits about one call limit for it, not one per name, and prints its lines as for any
// name whose token query failed; a service that is slow on one call but answers others is
// listed with its token as usual.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "system.h"
#include "velorin/binder.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

constexpr int kStuckNames = 5;
constexpr std::chrono::milliseconds kCallLimit{500};
const std::string kCallLimitText = "500ms";

TEST(ListingWaits, AProcessThatNeverAnswersCostsAListingAboutOneLimit) {
    System system;
    system.startServiceManager();
    // One handler thread held by a call that never returns, one left.
    system.startTestService("slow", {"--hang", "--handler-threads", "2"});
    WireConnection manager = WireConnection::to(system.socketPath());
    WireConnection slow;
    ASSERT_EQ(manager.find(String16("slow"), &slow), kOk);
    Parcel request;
    request.writeInterfaceToken(String16(kTestServiceToken));
    ASSERT_EQ(slow.send(1, request), kOk);
    // Answered after the held call was read: the call holds its thread from here on.
    ASSERT_EQ(slow.tokenQuery(), kOk);

    ChildProcess& stuck =
        system.startService({VELORIN_REGISTRAR_BINARY, "stuck", std::to_string(kStuckNames)});
    stuck.signal(SIGSTOP);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(stuck.pid()), &info, WSTOPPED), 0);

    Environment environment = system.clientEnvironment();
    environment.emplace_back(kCallTimeoutVariable, kCallLimitText);
    const auto start = std::chrono::steady_clock::now();
    const RunResult list = runCommand(system.toolCommand({"list"}), environment);
    const auto waited = std::chrono::steady_clock::now() - start;

    std::string expected = "Found " + std::to_string(kStuckNames + 1) + " services:\n0\tslow: [" +
                           std::string(kTestServiceToken) + "]\n";
    for (int i = 0; i < kStuckNames; ++i) {
        expected += std::to_string(i + 1) + "\tstuck00000" + std::to_string(i) + ": []\n";
    }
    EXPECT_EQ(list.out, expected);
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.exitCode, 0);
    // Generous: one limit for the stopped process, the rest for a loaded machine; a wait per name
    // would pass it.
    EXPECT_LT(waited, 4 * kCallLimit) << "the listing waited once per name of the stopped process";
    stuck.signal(SIGCONT);
}

}  // namespace
}  // namespace velorin::e2e

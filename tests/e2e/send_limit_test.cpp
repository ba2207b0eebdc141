// A call's time limit bounds all of it, its send included: a large call to a service that reads
// nothing (stopped with SIGSTOP) ends at its limit while the service is still stopped, and the
// connection's other callers are not held for the whole send.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "client.h"
#include "system.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

using std::chrono::milliseconds;

const String16 kTestToken(kTestServiceToken);
constexpr uint32_t kEchoCode = 1;
// Far more than a socket's buffer holds.
constexpr size_t kLargeCallBytes = 1u << 20;
constexpr milliseconds kLargeCallLimit{200};
constexpr milliseconds kSmallCallLimit{1000};

status_t callWithin(IBinder& object, milliseconds limit, size_t bytes) {
    Parcel request;
    request.writeInterfaceToken(kTestToken);
    request.writeBytes(std::vector<uint8_t>(bytes, 0x5a));
    Parcel reply;
    return object.invokeWithin(limit, kEchoCode, request, &reply, 0);
}

// A call's end, as a digit: 1 timed out, 2 dead object, 3 another status, 4 no end within its
// limit and the wait limit past it.
int endOf(std::future<status_t> end, milliseconds limit) {
    if (end.wait_for(limit + kPeerWaitLimit) != std::future_status::ready) {
        return 4;
    }
    const status_t status = end.get();
    return status == kTimedOut ? 1 : status == kDeadObject ? 2 : 3;
}

TEST(TimeLimits, ASendToAServiceThatDoesNotReadEndsAtTheCallsLimit) {
    System system;
    system.startServiceManager();
    ChildProcess& service = system.startTestService("stopped", {"--echo"});
    const Handoff found;
    const Handoff stopped;
    ClientProcess client(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("stopped"));
        if (!object) {
            return 90;
        }
        found.pass();
        if (!stopped.take()) {
            return 91;
        }
        // The promises outlive this body should a call never end: the process ends first.
        const auto large = std::make_shared<std::promise<status_t>>();
        const auto small = std::make_shared<std::promise<status_t>>();
        const auto sending = std::make_shared<std::promise<void>>();
        std::thread([object, large, sending] {
            sending->set_value();
            large->set_value(callWithin(*object, kLargeCallLimit, kLargeCallBytes));
        }).detach();
        sending->get_future().wait();
        std::thread([object, small] {
            small->set_value(callWithin(*object, kSmallCallLimit, 4));
        }).detach();
        const int largeEnd = endOf(large->get_future(), kLargeCallLimit);
        const int smallEnd = endOf(small->get_future(), kSmallCallLimit);
        return 10 * largeEnd + smallEnd;
    });
    ASSERT_TRUE(found.take()) << "the client did not find the service";
    service.signal(SIGSTOP);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(service.pid()), &info, WSTOPPED), 0);
    stopped.pass();
    // The service is continued only once the client has ended.
    const int ends = client.wait();
    service.signal(SIGCONT);
    EXPECT_TRUE(ends == 11 || ends == 12)
        << ends
        << ": the large call in tens, the small one in ones: 1 timed out, 2 dead object, 3 another "
           "status, 4 no end while the service was stopped (90, 91: no lookup, no turn)";
}

}  // namespace
}  // namespace velorin::e2e

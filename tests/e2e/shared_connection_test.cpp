// Many calls over one connection between two real processes: each reply reaches the call that it
// answers, a call past its time limit ends alone, and a slow call holds up no other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "helpers/listeners.h"
#include "system.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kEchoCode = 1;

class SharedConnectionEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { system.startServiceManager(); }
    System system;
};

// Threads call one object at once, each with values of its own; some calls have limits so short
// that they may end before their reply, at random. Every call that succeeds has its own value
// back, and the object stays usable for all of them.
TEST_F(SharedConnectionEndToEnd, EachReplyReachesItsOwnCallWhileLimitsExpireAtRandom) {
    system.startTestService("echo", {"--echo", "--handler-threads", "4"});
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 200;
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("echo"));
        if (!object) {
            return 1;
        }
        std::atomic<int> wrong{0};
        std::atomic<int> timedOut{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t));
                for (int i = 0; i < kCallsPerThread; ++i) {
                    const int32_t value = t * 100'000 + i;
                    Parcel request;
                    request.writeInterfaceToken(String16(kTestServiceToken));
                    request.writeInt32(value);
                    Parcel reply;
                    // One call in eight may give up almost at once.
                    const milliseconds limit = random() % 8 == 0 ? milliseconds(1) : kNoTimeLimit;
                    const status_t status =
                        object->invokeWithin(limit, kEchoCode, request, &reply, 0);
                    if (status == kTimedOut && limit != kNoTimeLimit) {
                        ++timedOut;
                    } else if (status != kOk || reply.readInt32() != value) {
                        ++wrong;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return wrong == 0 && object->isAlive() ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
}

// A call abandoned at its limit while its handler still runs holds up neither the next call on
// the same object nor a call to another code: the service runs them on its other handler threads.
TEST_F(SharedConnectionEndToEnd, ACallPastItsLimitHoldsUpNoLaterCall) {
    system.startService({VELORIN_LISTENERS_BINARY, "listeners"});
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> listeners = manager.findService(String16("listeners"));
        if (!listeners) {
            return 1;
        }
        Parcel wait;
        wait.writeInterfaceToken(String16(kListenersToken));
        wait.writeInt32(1'000);   // listeners that never come
        wait.writeInt32(60'000);  // held for a minute
        Parcel reply;
        if (listeners->invokeWithin(milliseconds(200), kAwaitListenerCount, wait, &reply, 0) !=
            kTimedOut) {
            return 2;
        }
        // Far within the minute that the abandoned call holds its handler.
        for (int i = 0; i < 3; ++i) {
            Parcel notify;
            notify.writeInterfaceToken(String16(kListenersToken));
            notify.writeInt32(i);
            if (listeners->invokeWithin(milliseconds(20'000), kNotifyListeners, notify, &reply,
                                        0) != kOk) {
                return 3;
            }
        }
        return 0;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace velorin::e2e

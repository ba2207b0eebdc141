// Death notices and handler threads across real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "callback_log.h"
#include "client.h"
#include "system.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

constexpr auto kNoticeGuard = std::chrono::seconds(20);

// Keeps the notices it is told and the name of the thread that told it.
class NoticeLatch : public DeathObserver {
  public:
    void onObjectDeath() override { log_.add(true); }
    // True when a notice came within the guard time.
    bool await() { return !log_.await(1, kNoticeGuard).empty(); }
    size_t notices() { return log_.entries().size(); }
    std::string thread() { return log_.thread(); }

  private:
    CallbackLog<bool> log_;
};

class DeathNoticeEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { system.startServiceManager(); }

    System system;
};

TEST_F(DeathNoticeEndToEnd, AKilledServiceIsToldOnceOnTheRuntimesThreadAndNotToTheCancelled) {
    ChildProcess& doomed = system.startTestService("doomed", {"--echo"});
    Handoff watching;
    ClientProcess client(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("doomed"));
        if (!object)
            return 1;
        const auto told = sp<NoticeLatch>::make();
        const auto cancelled = sp<NoticeLatch>::make();
        if (object->watchDeath(told) != kOk || object->watchDeath(cancelled) != kOk ||
            object->cancelDeathWatch(cancelled) != kOk)
            return 2;
        watching.pass();
        if (!told->await())
            return 3;
        // No service loop was joined: the runtime's own thread tells.
        if (told->thread() != "velorin-loop")
            return 4;
        // One end, one batch of notices: the cancelled one would have come with it.
        if (cancelled->notices() != 0 || told->notices() != 1)
            return 5;
        if (object->cancelDeathWatch(told) != kNameNotFound)
            return 6;
        return 0;
    });
    ASSERT_TRUE(watching.take()) << "the client did not watch the service";
    doomed.signal(SIGKILL);
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(DeathNoticeEndToEnd, HandlerThreadsServeOtherCallersWhileHandlersHold) {
    struct Case {
        const char* threads;
        int heldCalls;        // one-way calls whose handlers hold, each from a client of its own
        status_t laterQuery;  // what a token query of another client gets then
    };
    const Case cases[] = {
        {"1", 1, kTimedOut},  // one at a time: the held handler holds the loop
        {"3", 2, kOk},        // two threads held at once, the third answers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("handler threads: ") + c.threads);
        const std::string name = std::string("held") + c.threads;
        system.startTestService(name, {"--hang", "--handler-threads", c.threads});
        for (int i = 0; i < c.heldCalls; ++i) {
            // The handler holds on after its caller has ended.
            ClientProcess holder(system, [&](ServiceManager& manager) {
                const sp<IBinder> object = manager.findService(String16(name.c_str()));
                Parcel reply;
                return object && object->invoke(1, Parcel(), &reply, kInvokeOneWay) == kOk ? 0 : 1;
            });
            ASSERT_EQ(holder.wait(), 0);
        }
        const int result = runClient(system, [&](ServiceManager& manager) {
            const sp<IBinder> later = manager.findService(String16(name.c_str()));
            if (!later)
                return 2;
            const auto limit = std::chrono::milliseconds(c.laterQuery == kOk ? 20'000 : 300);
            Parcel reply;
            return later->invokeWithin(limit, kTokenQueryCode, Parcel(), &reply, 0) == c.laterQuery
                       ? 0
                       : 3;
        });
        EXPECT_EQ(result, 0);
    }
}

}  // namespace
}  // namespace velorin::e2e

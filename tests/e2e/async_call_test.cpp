// Asynchronous calls between real processes: many in flight from one thread over one connection,
// each completion its own reply and run once, limits that expire at random, cancellation, the
// bound of calls in flight, the end of the serving process, executors and futures.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "runtime/call_channel.h"
#include "system.h"
#include "transport/frame.h"
#include "velorin/ipc.h"
#include "velorin/service.h"

namespace velorin::e2e {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kEchoCode = 1;
// Long enough for any completion that is due on a loaded machine; only a fault waits it out.
constexpr milliseconds kSettleLimit{30'000};

Parcel echoRequest(int32_t value) {
    Parcel request;
    request.writeInterfaceToken(String16(kTestServiceToken));
    request.writeInt32(value);
    return request;
}

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Counts completions, and lets a test wait for a number of them.
class Completions {
  public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool reach(size_t count, milliseconds limit = kSettleLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t count_ = 0;
};

// Stops `service` and waits until it has stopped, so that it reads nothing more.
void stopAndWait(const ChildProcess& service) {
    service.signal(SIGSTOP);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(service.pid()), &info, WSTOPPED), 0);
}

class AsyncCalls : public ::testing::Test {
  protected:
    void SetUp() override { system.startServiceManager(); }

    // `name` looked up from the test's own process, its claim answered: the lookup's claim goes
    // with the first call and holds a place among the calls in flight until it is answered, so a
    // token query (which even a service that answers nothing else answers) settles it first.
    // Null when the lookup or the query fails.
    sp<IBinder> findSettled(const char* name) {
        ClientGuard guard;
        const sp<ServiceManager> manager = connectServiceManager(system.socketPath().c_str());
        sp<IBinder> object = manager ? manager->findService(String16(name)) : nullptr;
        Parcel token;
        if (object == nullptr || object->invokeWithin(kBuiltInTokenQueryTimeout, kTokenQueryCode,
                                                      Parcel(), &token, 0) != kOk) {
            return nullptr;
        }
        return object;
    }
    System system;
};

// One thread keeps hundreds of calls in flight over one connection, one call in eight with a limit
// so short that it may end before its reply. Each completion runs once, on the loop's thread,
// with its own call's value or, for a short limit alone, kTimedOut; the object stays usable.
TEST_F(AsyncCalls, ThousandsInFlightEachCompleteOnceWithTheirOwnReply) {
    system.startTestService("echo", {"--echo", "--handler-threads", "2"});
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("echo"));
        if (!object) {
            return 1;
        }
        constexpr int kCalls = 4'000;
        constexpr size_t kWindow = 256;
        std::vector<std::atomic<int>> runs(kCalls);
        std::atomic<int> wrong{0};
        std::atomic<int> offLoop{0};
        Completions done;
        std::mt19937 random(7);
        for (int i = 0; i < kCalls; ++i) {
            const auto made = static_cast<size_t>(i);
            if (!done.reach(made - std::min(made, kWindow - 1))) {
                return 2;
            }
            const bool shortLimit = random() % 8 == 0;
            CallOptions options;
            options.limit = shortLimit ? milliseconds(1) : milliseconds(20'000);
            const status_t started = object->invokeAsync(
                kEchoCode, echoRequest(i),
                [&, i, shortLimit](status_t status, Parcel& reply) {
                    ++runs[static_cast<size_t>(i)];
                    if (threadName() != "velorin-loop") {
                        ++offLoop;
                    }
                    const bool echoed = status == kOk && reply.readInt32() == i;
                    if (!echoed && !(shortLimit && status == kTimedOut)) {
                        ++wrong;
                    }
                    done.add();
                },
                options);
            if (started != kOk) {
                return 3;
            }
        }
        if (!done.reach(kCalls)) {
            return 4;
        }
        for (const std::atomic<int>& count : runs) {
            if (count != 1) {
                return 5;
            }
        }
        Parcel reply;
        const bool usable =
            object->invoke(kEchoCode, echoRequest(-1), &reply, 0) == kOk && reply.readInt32() == -1;
        return wrong == 0 && offLoop == 0 && usable ? 0 : 6;
    });
    EXPECT_EQ(result, 0);
}

// A cancelled call completes once with kCancelled and cannot be cancelled again; a call whose
// limit passes completes with kTimedOut; both while the service never answers.
TEST_F(AsyncCalls, ACancelledOrExpiredCallCompletesOnceWithItsStatus) {
    system.startTestService("held", {"--hang"});
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("held"));
        if (!object) {
            return 1;
        }
        std::mutex mutex;
        std::vector<status_t> outcomes;
        Completions done;
        const auto record = [&](status_t status, Parcel&) {
            {
                std::lock_guard lock(mutex);
                outcomes.push_back(status);
            }
            done.add();
        };
        sp<PendingCall> cancelled;
        if (object->invokeAsync(kEchoCode, echoRequest(1), record, {}, &cancelled) != kOk) {
            return 2;
        }
        if (!cancelled->cancel() || cancelled->cancel()) {
            return 3;  // the first cancel ends it, the second finds it ended
        }
        CallOptions shortLimit;
        shortLimit.limit = milliseconds(50);
        sp<PendingCall> expiring;
        if (object->invokeAsync(kEchoCode, echoRequest(2), record, shortLimit, &expiring) != kOk) {
            return 4;
        }
        if (!done.reach(2)) {
            return 5;
        }
        if (expiring->cancel()) {
            return 6;  // it ended at its limit
        }
        // Nothing more runs.
        std::this_thread::sleep_for(milliseconds(100));
        std::lock_guard lock(mutex);
        return outcomes == std::vector<status_t>{kCancelled, kTimedOut} ? 0 : 7;
    });
    EXPECT_EQ(result, 0);
}

// Up to kMaxCallsInFlight calls may wait on one connection; one past them is refused at once and
// never completes; the end of the serving process completes every one with kDeadObject.
TEST_F(AsyncCalls, CallsInFlightStopAtTheirBoundAndEndWithTheServingProcess) {
    ChildProcess& held = system.startTestService("held", {"--hang"});
    std::atomic<int> completions{0};
    std::atomic<int> dead{0};
    std::mutex mutex;
    std::condition_variable changed;
    const sp<IBinder> object = findSettled("held");
    ASSERT_NE(object, nullptr);
    const auto count = [&](status_t status, Parcel&) {
        std::lock_guard lock(mutex);
        ++completions;
        dead += status == kDeadObject ? 1 : 0;
        changed.notify_all();
    };
    CallOptions unlimited;
    unlimited.limit = kNoTimeLimit;
    for (size_t i = 0; i < kMaxCallsInFlight; ++i) {
        ASSERT_EQ(
            object->invokeAsync(kEchoCode, echoRequest(static_cast<int32_t>(i)), count, unlimited),
            kOk)
            << "call " << i;
    }
    EXPECT_EQ(object->invokeAsync(kEchoCode, echoRequest(-1), count, unlimited), kLimitExceeded);
    EXPECT_EQ(completions, 0);

    held.signal(SIGKILL);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(
        lock, kSettleLimit, [&] { return completions == static_cast<int>(kMaxCallsInFlight); }));
    EXPECT_EQ(dead, static_cast<int>(kMaxCallsInFlight));
    lock.unlock();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(completions, static_cast<int>(kMaxCallsInFlight));  // the refused one never ran
}

// Calls that find the socket of a service that reads nothing full wait for the loop to write them,
// up to what the connection may queue (kMaxQueuedLoopBytes): with calls of 1 MiB, the first goes
// in part to the socket and 15 more fit the queue; the next is refused with kLimitExceeded. The
// service's end completes those that wait with kDeadObject, each once.
TEST_F(AsyncCalls, CallsQueuedBehindAFullSocketStopAtTheQueuesBoundAndEndWithTheService) {
    ChildProcess& held = system.startTestService("held", {"--echo"});
    const sp<IBinder> object = findSettled("held");
    ASSERT_NE(object, nullptr);
    ASSERT_NO_FATAL_FAILURE(stopAndWait(held));

    constexpr size_t kCallBytes = 1u << 20;
    Parcel large;
    large.writeInterfaceToken(String16(kTestServiceToken));
    large.writeByteArray(std::vector<uint8_t>(kCallBytes, 0x5a));
    const size_t frameBytes = sizeof(transport::FrameHeader) + large.dataSize();
    const size_t queued = runtime::kMaxQueuedLoopBytes / frameBytes;
    ASSERT_EQ(queued, 15u) << "the sizes this test counts on";
    const size_t calls = 1 + queued + 1;  // in part to the socket, the queue's, one past it
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<status_t> outcomes;
    CallOptions unlimited;
    unlimited.limit = kNoTimeLimit;
    for (size_t i = 0; i < calls; ++i) {
        ASSERT_EQ(object->invokeAsync(
                      kEchoCode, large,
                      [&](status_t status, Parcel&) {
                          std::lock_guard lock(mutex);
                          outcomes.push_back(status);
                          changed.notify_all();
                      },
                      unlimited),
                  kOk)
            << "call " << i;
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kSettleLimit, [&] { return !outcomes.empty(); }));
        EXPECT_EQ(outcomes, std::vector<status_t>{kLimitExceeded});
    }
    held.signal(SIGKILL);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kSettleLimit, [&] { return outcomes.size() == calls; }));
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kLimitExceeded), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kDeadObject),
              static_cast<ptrdiff_t>(calls - 1));
}

// Completions go where the caller says: through its executor, or to a future that any thread
// but the loop's may wait for; a one-way call completes once it has gone.
TEST_F(AsyncCalls, CompletionsRunThroughTheExecutorOrIntoAFuture) {
    system.startTestService("echo", {"--echo"});
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("echo"));
        if (!object) {
            return 1;
        }
        // An executor that queues the completions for this thread to run.
        std::mutex mutex;
        std::condition_variable queued;
        std::deque<std::function<void()>> tasks;
        CallOptions options;
        options.executor = [&](std::function<void()> task) {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
            queued.notify_all();
        };
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id ranOn;
        int32_t echoed = 0;
        if (object->invokeAsync(
                kEchoCode, echoRequest(41),
                [&](status_t status, Parcel& reply) {
                    ranOn = std::this_thread::get_id();
                    echoed = status == kOk ? reply.readInt32() : -1;
                },
                options) != kOk) {
            return 2;
        }
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            if (!queued.wait_for(lock, kSettleLimit, [&] { return !tasks.empty(); })) {
                return 3;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
        if (ranOn != self || echoed != 41) {
            return 4;
        }

        std::future<CallResult> future = object->invokeFuture(kEchoCode, echoRequest(42));
        if (future.wait_for(kSettleLimit) != std::future_status::ready) {
            return 5;
        }
        CallResult answer = future.get();
        if (answer.status != kOk || answer.reply.readInt32() != 42) {
            return 6;
        }

        CallOptions oneWay;
        oneWay.flags = kInvokeOneWay;
        std::future<CallResult> sent = object->invokeFuture(kEchoCode, echoRequest(43), oneWay);
        if (sent.wait_for(kSettleLimit) != std::future_status::ready || sent.get().status != kOk) {
            return 7;
        }
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// An object of this process answers at once, and its completion still runs later, on the loop's
// thread, never within the call.
class Doubler : public LocalObject {
  public:
    Doubler() : LocalObject(String16("velorin.test.Doubler")) {}

  protected:
    status_t onInvoke(uint32_t, const Parcel& data, Parcel* reply, const CallContext&) override {
        if (const status_t token = data.enforceInterfaceToken(String16("velorin.test.Doubler"));
            token != kOk) {
            return token;
        }
        return reply->writeInt32(2 * data.readInt32());
    }
};

// Made from another thread, the call's completion runs on the loop's thread; made on the loop's
// thread itself (from a completion), it runs after the call has returned, never within it.
TEST_F(AsyncCalls, AnObjectOfThisProcessCompletesOnTheLoopNeverWithinTheCall) {
    ClientGuard guard;
    const sp<IBinder> local(new Doubler);
    const auto doubling = [](int32_t value) {
        Parcel request;
        request.writeInterfaceToken(String16("velorin.test.Doubler"));
        request.writeInt32(value);
        return request;
    };
    struct Outcome {
        std::string thread;
        int32_t doubled = 0;
        bool withinTheCall = false;
    };
    std::promise<Outcome> outer;
    std::promise<Outcome> inner;
    // Both completions run on the loop's thread, one after the other, so these need no lock.
    bool innerReturned = false;
    Outcome outerOutcome;
    sp<PendingCall> call;
    ASSERT_EQ(local->invokeAsync(
                  7, doubling(21),
                  [&](status_t status, Parcel& reply) {
                      outerOutcome = {threadName(), status == kOk ? reply.readInt32() : -1, false};
                      const status_t made = local->invokeAsync(
                          7, doubling(4), [&](status_t innerStatus, Parcel& innerReply) {
                              inner.set_value({threadName(),
                                               innerStatus == kOk ? innerReply.readInt32() : -1,
                                               !innerReturned});
                          });
                      innerReturned = true;
                      outerOutcome.withinTheCall = made != kOk;
                      outer.set_value(outerOutcome);
                  },
                  {}, &call),
              kOk);
    std::future<Outcome> outerDone = outer.get_future();
    std::future<Outcome> innerDone = inner.get_future();
    ASSERT_EQ(outerDone.wait_for(kSettleLimit), std::future_status::ready);
    ASSERT_EQ(innerDone.wait_for(kSettleLimit), std::future_status::ready);
    const Outcome first = outerDone.get();
    const Outcome second = innerDone.get();
    EXPECT_EQ(first.thread, "velorin-loop");
    EXPECT_EQ(first.doubled, 42);
    EXPECT_FALSE(first.withinTheCall) << "the inner call could not be made";
    EXPECT_EQ(second.thread, "velorin-loop");
    EXPECT_EQ(second.doubled, 8);
    EXPECT_FALSE(second.withinTheCall) << "a completion ran within its call";
    EXPECT_FALSE(call->cancel());
}

}  // namespace
}  // namespace velorin::e2e

// A process of the runtime that forks: parent and child each go on with a runtime of their own,
// and neither receives what was meant for the other.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client.h"
#include "helpers/listeners.h"
#include "system.h"
#include "velorin/ipc.h"
#include "velorin/service.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

constexpr int kLookups = 200;
// Far past a callback's round trip; a callback that is not served runs into it.
constexpr std::chrono::milliseconds kCallBackLimit{2000};
constexpr uint32_t kForkWorkerCode = 1;  // velorin-e2e-forker: forks a worker, answers its pid

// What a run of lookups in one process came to.
enum LookupEnd : int {
    kAllOwn = 0,
    kNotFound = 1,
    kProtocolErrorAnswer = 2,
    kOtherFailure = 3,
    kAnotherObject = 4,  // the object found answers with another name's token
    kChildHung = 8,
    kForkFailed = 9,
};

std::string tokenOf(int index) {
    return "velorin.test.IFork" + std::to_string(index);
}

class ForkedClients : public ::testing::Test {
  protected:
    void SetUp() override {
        system.startServiceManager();
        for (int i = 0; i < 2; ++i) {
            system.startTestService("fk." + std::to_string(i), {"--token", tokenOf(i)});
        }
    }

    System system;
};

// Looks fk.INDEX up `count` times; each object found must answer with its own name's token.
int lookUpOwn(ServiceManager& manager, int index, int count) {
    const String16 name(("fk." + std::to_string(index)).c_str());
    const String16 token(tokenOf(index).c_str());
    for (int i = 0; i < count; ++i) {
        status_t status = kOk;
        const sp<IBinder> object = manager.findService(name, &status);
        if (status == kProtocolError) {
            return kProtocolErrorAnswer;
        }
        if (status != kOk) {
            return kOtherFailure;
        }
        if (!object) {
            return kNotFound;
        }
        Parcel reply;
        String16 answered;
        if (object->invoke(kTokenQueryCode, Parcel(), &reply, 0) != kOk ||
            reply.readString16(&answered) != kOk) {
            return kOtherFailure;
        }
        if (answered != token) {
            return kAnotherObject;
        }
    }
    return kAllOwn;
}

// The end of the forked `child`, waiting at most `limit`; one that has not ended then is killed.
int childEnd(pid_t child, std::chrono::milliseconds limit) {
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd entry{watch, POLLIN, 0};
    const bool ended = watch >= 0 && ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
    if (!ended) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (watch >= 0) {
        ::close(watch);
    }
    if (!ended) {
        return kChildHung;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kOtherFailure;
}

// A process that has looked fk.0 up forks; then the parent looks fk.0 up and the child fk.1,
// many times each at once: each finds its own object every time.
TEST_F(ForkedClients, ParentAndChildEachReceiveTheirOwnLookups) {
    const int result = ClientProcess(system, [](ServiceManager& manager) {
                           if (lookUpOwn(manager, 0, 1) != kAllOwn) {
                               return 90;
                           }
                           const pid_t child = ::fork();
                           if (child < 0) {
                               return 91;
                           }
                           if (child == 0) {
                               ::_exit(lookUpOwn(manager, 1, kLookups));
                           }
                           const int parent = lookUpOwn(manager, 0, kLookups);
                           return 10 * parent + childEnd(child, kProcessEndLimit);
                       }).wait();
    EXPECT_EQ(result, 0) << "the parent in tens, the child in ones: 1 not found, 2 protocol "
                            "error, 3 another failure, 4 another name's object, 8 hung";
}

// Children forked while another thread of the parent is in the middle of lookups: each child's
// own lookup is answered, and each child ends.
TEST_F(ForkedClients, AChildForkedWhileItsParentIsInACallIsNotHeldByThatCall) {
    constexpr int kChildren = 20;
    const int result = ClientProcess(system, [](ServiceManager& manager) {
                           std::atomic<bool> done{false};
                           std::atomic<int> parentEnd{kAllOwn};
                           std::thread caller([&] {
                               while (!done && parentEnd == kAllOwn) {
                                   parentEnd = lookUpOwn(manager, 0, 1);
                               }
                           });
                           int worst = kAllOwn;
                           for (int i = 0; i < kChildren && worst == kAllOwn; ++i) {
                               const pid_t child = ::fork();
                               if (child == 0) {
                                   ::_exit(lookUpOwn(manager, 1, 1));
                               }
                               worst = child < 0 ? kForkFailed : childEnd(child, kPeerWaitLimit);
                           }
                           done = true;
                           caller.join();
                           return 10 * parentEnd + worst;
                       }).wait();
    EXPECT_EQ(result, 0) << "the parent's thread in tens, the first child that failed in ones: 1 "
                            "not found, 2 protocol error, 3 another failure, 4 another name's "
                            "object, 8 hung, 9 no fork";
}

// Keeps the last value it was called with.
class ValueListener : public LocalObject {
  public:
    ValueListener() : LocalObject(String16(kListenerToken)) {}
    int32_t last() const { return last_; }

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* /*reply*/,
                      const CallContext& /*context*/) override {
        if (code != kOnValue) {
            return kUnknownTransaction;
        }
        if (const status_t status = data.enforceInterfaceToken(String16(kListenerToken));
            status != kOk) {
            return status;
        }
        last_ = data.readInt32();
        return kOk;
    }

  private:
    std::atomic<int32_t> last_{0};
};

class DeathSeen : public DeathObserver {
  public:
    void onObjectDeath() override {
        std::lock_guard lock(mutex_);
        seen_ = true;
        changed_.notify_all();
    }
    bool await() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kStepGuard, [this] { return seen_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool seen_ = false;
};

// Has the listeners service call a listener of this process back with `value`: true when it was.
bool calledBack(ServiceManager& manager, int32_t value) {
    const sp<IBinder> listeners = manager.findService(String16("listeners"));
    if (!listeners) {
        return false;
    }
    const sp<ValueListener> listener = sp<ValueListener>::make();
    Parcel data;
    data.writeInterfaceToken(String16(kListenersToken));
    data.writeStrongBinder(listener);
    data.writeInt32(value);
    data.writeInt32(static_cast<int32_t>(kCallBackLimit.count()));
    Parcel reply;
    return listeners->invokeWithin(kCallBackLimit + kPeerWaitLimit, kCallWithin, data, &reply, 0) ==
               kOk &&
           listener->last() == value;
}

// The child of a process whose runtime serves callbacks (its loop thread runs) serves its own:
// a service calls back the child's listener, and the child hears of the death of a service it
// watches.
TEST_F(ForkedClients, AChildOfAServingProcessGetsCallbacksAndDeathNoticesOfItsOwn) {
    system.startService({VELORIN_LISTENERS_BINARY, "listeners"});
    ChildProcess& mortal = system.startTestService("mortal");
    const Handoff watching;
    ClientProcess client(system, [&](ServiceManager& manager) {
        if (!calledBack(manager, 1)) {
            return 90;  // the parent itself is not called back
        }
        const pid_t child = ::fork();
        if (child < 0) {
            return 91;
        }
        if (child == 0) {
            // Each step is checked once the one before it has passed.
            if (!calledBack(manager, 2)) {
                watching.pass();
                ::_exit(1);
            }
            const sp<IBinder> object = manager.findService(String16("mortal"));
            const sp<DeathSeen> observer = sp<DeathSeen>::make();
            if (!object || object->watchDeath(observer) != kOk) {
                watching.pass();
                ::_exit(2);
            }
            watching.pass();
            ::_exit(observer->await() ? 0 : 3);
        }
        return childEnd(child, kProcessEndLimit);
    });
    if (watching.take()) {
        mortal.signal(SIGKILL);
    }
    EXPECT_EQ(client.wait(), 0) << "the child: 1 not called back, 2 no watch, 3 no death notice, 8 "
                                   "hung; 90: the parent was not called back";
}

// A service with a client forks a worker that never execs and blocks; once the service is killed
// its name is gone, and the client's reference to it is dead, whatever the worker inherited.
TEST(ForkedWorkers, AServicesWorkerDoesNotKeepItsNameOrConnectionsAlive) {
    System system;
    system.startServiceManager();
    ChildProcess& service = system.startService({VELORIN_FORKER_BINARY, "forking"});
    const Handoff found;
    const Handoff killed;
    ClientProcess client(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("forking"));
        if (!object) {
            return 1;
        }
        found.pass();
        if (!killed.take()) {
            return 2;
        }
        Parcel answer;
        const status_t status = object->invokeWithin(kCallBackLimit, 2, Parcel(), &answer, 0);
        return status == kDeadObject ? 0 : status == kTimedOut ? 3 : 4;
    });
    ASSERT_TRUE(found.take());
    // The worker is forked once the client's connection is served, and inherits it.
    WireConnection probe = WireConnection::to(system.socketPath());
    WireConnection forker;
    ASSERT_EQ(probe.find(String16("forking"), &forker), kOk);
    Parcel reply;
    ASSERT_EQ(forker.transact(kForkWorkerCode, Parcel(), &reply), kOk);
    const pid_t worker = reply.readInt32();
    ASSERT_GT(worker, 0);
    // The worker is no child of the test's: it is killed by its pid, however the test ends.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> killWorker(
        &worker, [](const pid_t* pid) { ::kill(*pid, SIGKILL); });

    service.signal(SIGKILL);
    service.wait();
    killed.pass();
    EXPECT_EQ(client.wait(), 0) << "the reference's call: 3 timed out, 4 another status";

    // Each look is a round trip to the daemon; their number is bounded by the wait limit.
    protocol::FindReply lookup;
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    do {
        ASSERT_EQ(probe.lookUp(String16("forking"), &lookup), kOk);
    } while (lookup.found && std::chrono::steady_clock::now() < deadline);
    EXPECT_FALSE(lookup.found) << "the killed service's name is still registered";
}

}  // namespace
}  // namespace velorin::e2e

// Object references across real processes: passed references, each holder calling as itself;
// callbacks on the connection between the two processes, their lifetime, and a service forgetting
// those of clients that ended.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "concurrent_calls.h"
#include "helpers/listeners.h"
#include "process.h"
#include "system.h"
#include "velorin/ipc.h"
#include "velorin/service.h"

namespace velorin::e2e {
namespace {

const UserIdentity kOtherUser{65533, 65531};

constexpr uint32_t kGuardedCode = 1;  // velorin-e2e-gatekeeper: served to the allowed uid only
constexpr int32_t kAwaitMilliseconds = 20'000;

// What a client's listener has been told, and whether the listener has been released.
struct ListenerLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> values;
    CallerInfo lastCaller;
    std::string thread;
    bool released = false;

    template <typename Ready>
    bool await(Ready ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kStepGuard, [&] { return ready(*this); });
    }
};

class Listener : public LocalObject {
  public:
    explicit Listener(std::shared_ptr<ListenerLog> log)
        : LocalObject(String16(kListenerToken)), log_(std::move(log)) {}
    ~Listener() override {
        std::lock_guard lock(log_->mutex);
        log_->released = true;
        log_->changed.notify_all();
    }

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* /*reply*/,
                      const CallContext& context) override {
        int32_t value = 0;
        if (code != kOnValue || data.enforceInterfaceToken(String16(kListenerToken)) != kOk ||
            data.readInt32(&value) != kOk) {
            return kBadValue;
        }
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(log_->mutex);
        log_->values.push_back(value);
        log_->lastCaller = context.caller;
        log_->thread = name;
        log_->changed.notify_all();
        return kOk;
    }

  private:
    const std::shared_ptr<ListenerLog> log_;
};

Parcel listenersRequest() {
    Parcel data;
    data.writeInterfaceToken(String16(kListenersToken));
    return data;
}

// Registers a listener that writes to `log` with the service `listeners`; the client keeps no
// reference to it of its own.
status_t addListener(const sp<IBinder>& listeners, const std::shared_ptr<ListenerLog>& log) {
    Parcel data = listenersRequest();
    data.writeStrongBinder(sp<IBinder>(sp<Listener>::make(log)));
    Parcel reply;
    return listeners->invoke(kAddListener, data, &reply, 0);
}

status_t awaitListenerCount(const sp<IBinder>& listeners, int32_t count) {
    Parcel data = listenersRequest();
    data.writeInt32(count);
    data.writeInt32(kAwaitMilliseconds);
    Parcel reply;
    return listeners->invokeWithin(std::chrono::milliseconds(2 * kAwaitMilliseconds),
                                   kAwaitListenerCount, data, &reply, 0);
}

// The number of listeners that answered, or -1 when the call failed.
int32_t notifyListeners(const sp<IBinder>& listeners, int32_t value) {
    Parcel data = listenersRequest();
    data.writeInt32(value);
    Parcel reply;
    return listeners->invoke(kNotifyListeners, data, &reply, 0) == kOk ? reply.readInt32() : -1;
}

class ObjectReferenceEndToEnd : public ::testing::Test {
  protected:
    // The tests run services as other users.
    void SetUp() override { system.startServiceManagerOpenToAll(); }

    ChildProcess& startListeners(const std::string& name, const UserIdentity* user = nullptr) {
        return system.startService({VELORIN_LISTENERS_BINARY, name}, user);
    }

    System system;
};

TEST_F(ObjectReferenceEndToEnd, TwoHoldersOfAPassedReferenceCallingAtOnceEachGetTheirOwnReplies) {
    constexpr int32_t kCalls = 2000;
    system.startTestService("echo", {"--echo"});
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> first = manager.findService(String16("echo"));
        if (!first)
            return 1;
        Parcel passed;
        sp<IBinder> second;
        if (passed.writeStrongBinder(first) != kOk || passed.readStrongBinder(&second) != kOk ||
            !second)
            return 2;
        return testing::wrongRepliesOfTwoHolders(first, second, 1, String16(kTestServiceToken),
                                                 kCalls) == 0
                   ? 0
                   : 3;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(ObjectReferenceEndToEnd, APassedReferenceCallsAsItsHolderNeverAsTheOneWhoPassedIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    // The gatekeeper serves its guarded code to the other user alone; root passes a reference
    // to it to a relay that runs as that user.
    system.startService({VELORIN_GATEKEEPER_BINARY, "gate", std::to_string(kOtherUser.uid)});
    const ChildProcess& relay = startListeners("relay", &kOtherUser);
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> gate = manager.findService(String16("gate"));
        const sp<IBinder> relayObject = manager.findService(String16("relay"));
        if (!gate || !relayObject)
            return 1;
        Parcel reply;
        if (gate->invoke(kGuardedCode, Parcel(), &reply, 0) != kPermissionDenied)
            return 2;
        Parcel data = listenersRequest();
        data.writeStrongBinder(gate);
        data.writeInt32(static_cast<int32_t>(kGuardedCode));
        if (relayObject->invoke(kRelayCall, data, &reply, 0) != kOk)
            return 3;
        // The gatekeeper saw the relay's process and user.
        const int32_t pid = reply.readInt32();
        const int32_t uid = reply.readInt32();
        const int32_t gid = reply.readInt32();
        if (pid != relay.pid() || static_cast<uid_t>(uid) != kOtherUser.uid ||
            static_cast<gid_t>(gid) != kOtherUser.gid)
            return 4;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(ObjectReferenceEndToEnd, ConnectionsForPassedReferencesCountAgainstTheUserWhoAsks) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    system.startTestService("echo", {"--echo"});
    const int result = runClient(
        system,
        [&](ServiceManager& manager) {
            const sp<IBinder> echo = manager.findService(String16("echo"));
            if (!echo)
                return 1;
            // The lookup's connection is the first of the user's.
            std::vector<Parcel> held;
            status_t status = kOk;
            while (status == kOk && held.size() < 2 * kDefaultMaxConnectionsPerUser) {
                status = held.emplace_back().writeStrongBinder(echo);
            }
            if (status != kLimitExceeded || held.size() != kDefaultMaxConnectionsPerUser)
                return 2;
            Parcel data;
            data.writeInterfaceToken(String16(kTestServiceToken));
            Parcel reply;
            return echo->invoke(1, data, &reply, 0) == kOk ? 0 : 3;
        },
        &kOtherUser);
    EXPECT_EQ(result, 0);
    // Root is not bounded, and the other user's connections ended with its process.
    EXPECT_EQ(runClient(system,
                        [&](ServiceManager& manager) {
                            const sp<IBinder> echo = manager.findService(String16("echo"));
                            Parcel passed;
                            return echo && passed.writeStrongBinder(echo) == kOk ? 0 : 1;
                        }),
              0);
}

// Root (or the service's own user) is not bounded; what it passes on does not pass that on. The
// holder of a reference that root passed, writing it again, asks for connections that count
// against the holder's own user, up to the bound and not one more.
TEST_F(ObjectReferenceEndToEnd, AReferencePassedByAnExemptUserCountsAgainstItsHolderWhenPassedOn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    system.startTestService("echo", {"--echo"});
    startListeners("holder", &kOtherUser);
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> echo = manager.findService(String16("echo"));
        const sp<IBinder> holder = manager.findService(String16("holder"));
        if (!echo || !holder)
            return 1;
        Parcel data = listenersRequest();
        data.writeStrongBinder(echo);
        data.writeInt32(static_cast<int32_t>(2 * kDefaultMaxConnectionsPerUser));
        Parcel reply;
        if (holder->invoke(kWriteReferences, data, &reply, 0) != kOk)
            return 2;
        const int32_t written = reply.readInt32();
        const auto status = static_cast<status_t>(reply.readInt32());
        return written == static_cast<int32_t>(kDefaultMaxConnectionsPerUser) &&
                       status == kLimitExceeded
                   ? 0
                   : 3;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(ObjectReferenceEndToEnd, ACallbackIsCalledBackAcrossProcessesAndReleasedWithItsHolder) {
    ChildProcess& listeners = startListeners("listeners");
    const pid_t servicePid = listeners.pid();
    Handoff registered;
    Handoff called;
    ClientProcess client(system, [&](ServiceManager& manager) {
        const sp<IBinder> service = manager.findService(String16("listeners"));
        const auto log = std::make_shared<ListenerLog>();
        if (!service || addListener(service, log) != kOk)
            return 1;
        registered.pass();
        if (!log->await([](ListenerLog& l) { return !l.values.empty(); }))
            return 2;
        {
            std::lock_guard lock(log->mutex);
            // No service loop was joined: the runtime's own thread serves the listener.
            if (log->values != std::vector<int32_t>{42} || log->lastCaller.pid != servicePid ||
                log->thread != "velorin-loop")
                return 3;
        }
        called.pass();
        return log->await([](ListenerLog& l) { return l.released; }) ? 0 : 4;
    });
    ASSERT_TRUE(registered.take()) << "the client did not register its listener";
    EXPECT_EQ(runClient(system,
                        [&](ServiceManager& manager) {
                            const sp<IBinder> service = manager.findService(String16("listeners"));
                            return service ? notifyListeners(service, 42) : -1;
                        }),
              1);
    ASSERT_TRUE(called.take()) << "the listener was not called back";
    listeners.signal(SIGTERM);
    EXPECT_EQ(client.wait(), 0) << "the listener outlived the service that held it";
}

// A callback passed to a process already connected travels on that connection: neither side
// opens a descriptor for it, the service calls it back over it, as the client's process, and it
// goes once the service lets go of it.
TEST_F(ObjectReferenceEndToEnd, CallbacksShareTheConnectionBetweenTwoProcessesAndGoWhenLetGo) {
    constexpr int kListeners = 3;
    ChildProcess& listeners = startListeners("listeners");
    const pid_t servicePid = listeners.pid();
    Handoff connected;
    Handoff passed;
    Handoff notified;
    ClientProcess client(system, [&](ServiceManager& manager) {
        const sp<IBinder> service = manager.findService(String16("listeners"));
        if (!service || awaitListenerCount(service, 0) != kOk)
            return 1;
        std::vector<std::shared_ptr<ListenerLog>> logs;
        size_t before = 0;
        for (int i = 0; i < kListeners; ++i) {
            logs.push_back(std::make_shared<ListenerLog>());
            if (addListener(service, logs.back()) != kOk)
                return 2;
            if (i == 0) {
                // The first one brings the runtime's loop, with descriptors of its own.
                before = footprintOf(::getpid()).descriptors;
                connected.pass();
            }
        }
        if (footprintOf(::getpid()).descriptors != before)
            return 3;
        passed.pass();
        if (!notified.take())
            return 4;
        for (const auto& log : logs) {
            if (!log->await([](ListenerLog& l) { return l.values == std::vector<int32_t>{5}; }))
                return 5;
            std::lock_guard lock(log->mutex);
            if (log->lastCaller.pid != servicePid)
                return 6;
        }
        Parcel reply;
        if (service->invoke(kRemoveListeners, listenersRequest(), &reply, 0) != kOk)
            return 7;
        for (const auto& log : logs) {
            if (!log->await([](ListenerLog& l) { return l.released; }))
                return 8;
        }
        return 0;
    });
    ASSERT_TRUE(connected.take()) << "the client did not reach the service";
    const size_t serviceBefore = footprintOf(servicePid).descriptors;
    ASSERT_TRUE(passed.take()) << "the client did not pass its listeners (or opened descriptors)";
    EXPECT_EQ(footprintOf(servicePid).descriptors, serviceBefore);
    EXPECT_EQ(runClient(system,
                        [&](ServiceManager& manager) {
                            const sp<IBinder> service = manager.findService(String16("listeners"));
                            return service ? notifyListeners(service, 5) : -1;
                        }),
              kListeners);
    notified.pass();
    EXPECT_EQ(client.wait(), 0) << "5, 6: not called back as the service; 8: not released";
}

// A client that never joins a service loop still serves the objects it passes: the service's call
// to one is answered within the time a peer's reply takes, not left to its call's time limit.
TEST_F(ObjectReferenceEndToEnd, ACallbackOfAClientWithoutALoopIsAnsweredAtOnce) {
    startListeners("listeners");
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> service = manager.findService(String16("listeners"));
        const auto log = std::make_shared<ListenerLog>();
        if (!service)
            return 1;
        Parcel data = listenersRequest();
        data.writeStrongBinder(sp<IBinder>(sp<Listener>::make(log)));
        data.writeInt32(42);
        data.writeInt32(static_cast<int32_t>(kPeerWaitLimit.count()));
        Parcel reply;
        const status_t status = service->invoke(kCallWithin, data, &reply, 0);
        if (status != kOk)
            return status == kTimedOut ? 2 : 3;
        std::lock_guard lock(log->mutex);
        return log->values == std::vector<int32_t>{42} ? 0 : 4;
    });
    EXPECT_EQ(result, 0) << "2: the callback was not answered within " << kPeerWaitLimit.count()
                         << " ms";
}

TEST_F(ObjectReferenceEndToEnd, AServiceForgetsTheCallbacksOfClientsThatEnded) {
    startListeners("listeners");
    Handoff registered;
    Handoff end;
    ClientProcess client(system, [&](ServiceManager& manager) {
        const sp<IBinder> service = manager.findService(String16("listeners"));
        const auto log = std::make_shared<ListenerLog>();
        if (!service || addListener(service, log) != kOk || addListener(service, log) != kOk)
            return 1;
        registered.pass();
        return end.take() ? 0 : 2;
    });
    ASSERT_TRUE(registered.take()) << "the client did not register its listeners";
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> service = manager.findService(String16("listeners"));
        if (!service || awaitListenerCount(service, 2) != kOk)
            return 1;
        end.pass();
        if (client.wait() != 0)
            return 2;
        // The client's end is the death of its listeners: the service's notices forget them.
        if (awaitListenerCount(service, 0) != kOk)
            return 3;
        return notifyListeners(service, 7) == 0 ? 0 : 4;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace velorin::e2e

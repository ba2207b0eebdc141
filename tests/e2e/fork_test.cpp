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
#include <string>
#include <thread>

#include "client.h"
#include "system.h"
#include "velorin/ipc.h"

namespace velorin::e2e {
namespace {

constexpr int kLookups = 200;

// What a run of lookups in one process came to.
enum LookupEnd : int {
    kAllOwn = 0,
    kNotFound = 1,
    kProtocolErrorAnswer = 2,
    kOtherFailure = 3,
    kAnotherObject = 4,  // the object found answers with another name's token
    kChildHung = 5,
    kForkFailed = 6,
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
                            "error, 3 another failure, 4 another name's object, 5 hung";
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
                            "object, 5 hung, 6 no fork";
}

}  // namespace
}  // namespace velorin::e2e

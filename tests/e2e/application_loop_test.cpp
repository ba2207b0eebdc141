// A service whose runtime runs on the program's own loop (a poll() loop, GLib's main loop): it
// serves other processes' calls, calls out from its handlers and from its main code, hears of a
// peer's death and stops cleanly, all on its one thread, with no thread of the runtime's; or with
// handler threads, whose replies go out on the program's loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "callback_log.h"
#include "client.h"
#include "helpers/app_loop.h"
#include "system.h"
#include "velorin/ipc.h"
#include "velorin/service.h"

namespace velorin::e2e {
namespace {

using namespace apploop;

constexpr const char* kListenerToken = "velorin.test.IAppLoopListener";

// How the helper runs: on which loop, with how many handler threads.
struct Loop {
    const char* name;
    const char* handlerThreads;
};

// Whether the helper's threads, as it listed them ("COUNT:NAME,NAME..."), are its main one, named
// after its program (the kernel keeps 15 bytes of it), and, with more than one handler thread,
// those: no thread of the runtime's but them. With threads of its own, a program built with a
// sanitizer has the sanitizer's thread too, named after the program as well.
::testing::AssertionResult threadsAsExpected(const std::string& listed, const Loop& loop) {
    const std::string program = std::string("velorin-e2e-apploop").substr(0, 15);
    const size_t colon = listed.find(':');
    if (colon == std::string::npos) {
        return ::testing::AssertionFailure() << listed;
    }
    const int handlers = std::stoi(loop.handlerThreads);
    if (handlers == 1) {
        return listed == "1:" + program ? ::testing::AssertionSuccess()
                                        : ::testing::AssertionFailure() << listed;
    }
    int handlerThreads = 0;
    int programThreads = 0;
    std::string names = listed.substr(colon + 1) + ",";
    for (size_t comma; (comma = names.find(',')) != std::string::npos; names.erase(0, comma + 1)) {
        const std::string name = names.substr(0, comma);
        if (name == "velorin-handler") {
            ++handlerThreads;
        } else if (name == program) {
            ++programThreads;
        } else {
            return ::testing::AssertionFailure() << "a thread " << name << ": " << listed;
        }
    }
    if (handlerThreads != handlers || programThreads < 1 || programThreads > 2 ||
        std::stoi(listed.substr(0, colon)) != handlerThreads + programThreads) {
        return ::testing::AssertionFailure() << listed;
    }
    return ::testing::AssertionSuccess();
}

// Far past an idle time of kIdleFor and the loop's check after it.
constexpr std::chrono::milliseconds kIdleFor{300};
constexpr std::chrono::milliseconds kStopLimit{10000};

// Keeps the codes it is called with.
class Listener : public LocalObject {
  public:
    Listener() : LocalObject(String16(kListenerToken)) {}
    CallbackLog<uint32_t>& log() { return log_; }

  protected:
    status_t onInvoke(uint32_t code, const Parcel&, Parcel*, const CallContext&) override {
        log_.add(code);
        return kOk;
    }

  private:
    CallbackLog<uint32_t> log_;
};

Parcel request() {
    Parcel data;
    data.writeInterfaceToken(String16(kToken));
    return data;
}

// The int32 that `code` answers for `value`.
status_t callWithInt(const sp<IBinder>& object, uint32_t code, int32_t value, int32_t* answer) {
    Parcel data = request();
    data.writeInt32(value);
    Parcel reply;
    if (const status_t status = object->invoke(code, data, &reply, 0); status != kOk) {
        return status;
    }
    return reply.readInt32(answer);
}

status_t passListener(const sp<IBinder>& object, uint32_t code, const sp<Listener>& listener) {
    Parcel data = request();
    data.writeStrongBinder(listener);
    Parcel reply;
    return object->invoke(code, data, &reply, 0);
}

// The helper's threads, as it lists them: "COUNT:NAME,NAME...".
std::string threadsOf(const sp<IBinder>& object) {
    Parcel data = request();
    Parcel reply;
    int32_t count = 0;
    String16 names;
    if (object->invoke(kThreadsCode, data, &reply, 0) != kOk || reply.readInt32(&count) != kOk ||
        reply.readString16(&names) != kOk) {
        return "no answer";
    }
    return std::to_string(count) + ":" + String8(names).c_str();
}

bool endsWithin(ChildProcess& child, std::chrono::milliseconds limit) {
    pollfd entry{child.pidFd(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

class ApplicationLoopEndToEnd : public ::testing::TestWithParam<Loop> {
  protected:
    void SetUp() override {
        if (std::string(GetParam().name) == "glib" && !VELORIN_APPLOOP_GLIB) {
            GTEST_SKIP() << "built without GLib (Debian: libglib2.0-dev)";
        }
        system.startServiceManager();
        peer = &system.startTestService("peer", {"--echo"});
    }
    ChildProcess& startHelper(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {VELORIN_APPLOOP_BINARY, GetParam().name,
                                         GetParam().handlerThreads, "apploop", "peer"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return system.startService(argv);
    }

    System system;
    ChildProcess* peer = nullptr;
};

TEST_P(ApplicationLoopEndToEnd, ServesCallsAndCallsOutFromAHandlerWithNoThreadOfTheRuntime) {
    startHelper();
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("apploop"));
        if (!object) {
            return 1;
        }
        // Many calls in a row, each answered on the program's loop.
        for (int32_t i = 0; i < 200; ++i) {
            int32_t answer = -1;
            if (callWithInt(object, kEchoCode, i, &answer) != kOk || answer != i) {
                return 2;
            }
        }
        // A handler that waits on a call to a third process: it reads its own reply.
        int32_t echoed = -1;
        EXPECT_EQ(callWithInt(object, kCallPeerCode, 23, &echoed), kOk);
        EXPECT_EQ(echoed, 23);
        EXPECT_TRUE(threadsAsExpected(threadsOf(object), GetParam()));
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_P(ApplicationLoopEndToEnd, CallsBackAndHearsOfAPeersDeathAndItsNameWithNoThreadOfTheRuntime) {
    startHelper();
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("apploop"));
        if (!object) {
            return 1;
        }
        const auto listener = sp<Listener>::make();
        // The handler calls the listener back, and waits for its answer, before it answers.
        EXPECT_EQ(passListener(object, kWatchPeerCode, listener), kOk);
        EXPECT_EQ(listener->log().entries(), std::vector<uint32_t>{kFromHandler});
        peer->signal(SIGKILL);
        // The death notice and the name's end, in either order.
        std::vector<uint32_t> heard = listener->log().await(3, kStepGuard);
        std::sort(heard.begin(), heard.end());
        EXPECT_EQ(heard, (std::vector<uint32_t>{kFromHandler, kFromNotice, kFromNameEvent}));
        // The main code, between the loop's rounds, calls over the connection that it serves.
        const auto called = sp<Listener>::make();
        EXPECT_EQ(passListener(object, kCallFromMainCode, called), kOk);
        EXPECT_EQ(called->log().await(1, kStepGuard), std::vector<uint32_t>{kFromMain});
        EXPECT_TRUE(threadsAsExpected(threadsOf(object), GetParam()));
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// Calls that do not wait complete on the program's loop: with their reply, or at their time
// limit, which the loop's timeout brings, from a peer that does not answer (stopped).
TEST_P(ApplicationLoopEndToEnd, CompletesCallsThatDoNotWaitAndTheirTimeLimitsOnItsLoop) {
    startHelper();
    const int result = runClient(system, [&](ServiceManager& manager) {
        const sp<IBinder> object = manager.findService(String16("apploop"));
        if (!object) {
            return 1;
        }
        const auto callPeerAsync = [&](int32_t limit) {
            const auto listener = sp<Listener>::make();
            Parcel data = request();
            data.writeStrongBinder(listener);
            data.writeInt32(29);
            data.writeInt32(limit);
            Parcel reply;
            EXPECT_EQ(object->invoke(kCallPeerAsyncCode, data, &reply, 0), kOk);
            return listener->log().await(1, kStepGuard);
        };
        EXPECT_EQ(callPeerAsync(20'000), std::vector<uint32_t>{kCompletedWithEcho});
        peer->signal(SIGSTOP);
        EXPECT_EQ(callPeerAsync(200), std::vector<uint32_t>{kCompletedTimedOut});
        peer->signal(SIGCONT);
        EXPECT_TRUE(threadsAsExpected(threadsOf(object), GetParam()));
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_P(ApplicationLoopEndToEnd, StopsCleanlyOnSigtermAndWhenUnused) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        bool terminate;
    };
    const Case cases[] = {
        {"SIGTERM", {}, true},
        {"unused for its idle time", {std::to_string(kIdleFor.count())}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess& helper = startHelper(c.extra);
        if (c.terminate) {
            // Served first, so that the stop comes to a loop that runs.
            EXPECT_EQ(system.runTool({"check", "apploop"}).out,
                      std::string("Service apploop: found\n"));
            helper.signal(SIGTERM);
        }
        ASSERT_TRUE(endsWithin(helper, kStopLimit)) << "it did not stop";
        const int status = helper.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(system.runTool({"check", "apploop"}).out,
                  std::string("Service apploop: not found\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, ApplicationLoopEndToEnd,
                         ::testing::Values(Loop{"poll", "1"}, Loop{"glib", "1"}, Loop{"poll", "3"},
                                           Loop{"glib", "3"}),
                         [](const ::testing::TestParamInfo<Loop>& loop) {
                             return std::string(std::string(loop.param.name) == "poll" ? "Poll"
                                                                                       : "Glib") +
                                    "WithHandlerThreads" + loop.param.handlerThreads;
                         });

}  // namespace
}  // namespace velorin::e2e

// The turn to write on a connection: a caller that waits for it never outlives the connection.
// The client here serves a callback of its own on the connection it calls a service over, so
// that its runtime writes a reply on the very connection its callers write calls on.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "helpers/listeners.h"
#include "system.h"
#include "velorin/ipc.h"
#include "velorin/service.h"

namespace velorin::e2e {
namespace {

using std::chrono::milliseconds;

// Replies that the client's runtime writes part by part, as the peer reads them: three of them
// pass what a connection may hold queued (16 MiB), two do not.
constexpr size_t kLargeReplyBytes = 7u << 20;
constexpr int kLargeReplies = 3;
// What a socket of the client holds unread once its runtime has begun writing the first large
// reply: more than any other frame of the test.
constexpr int kLargeReplyBegun = 64 << 10;
constexpr uint32_t kLargeReplyCode = 1;
constexpr milliseconds kCallLimit{3000};

// The order in which the callbacks' answers may go: each call waits for its turn.
struct AnswerTurns {
    std::mutex mutex;
    std::condition_variable changed;
    int called = 0;
    int allowed = 0;

    bool await(const std::function<bool()>& ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kStepGuard, ready);
    }
    void allow(int count) {
        std::lock_guard lock(mutex);
        allowed = count;
        changed.notify_all();
    }
};

// Answers kLargeReplyCode with kLargeReplyBytes, each call once it is allowed.
class LargeAnswer : public LocalObject {
  public:
    explicit LargeAnswer(AnswerTurns& turns)
        : LocalObject(String16("velorin.test.ILargeAnswer")), turns_(turns) {}

  protected:
    status_t onInvoke(uint32_t code, const Parcel& /*data*/, Parcel* reply,
                      const CallContext& /*context*/) override {
        if (code != kLargeReplyCode) {
            return kUnknownTransaction;
        }
        int turn = 0;
        {
            std::lock_guard lock(turns_.mutex);
            turn = ++turns_.called;
            turns_.changed.notify_all();
        }
        if (!turns_.await([&] { return turns_.allowed >= turn; })) {
            return kTimedOut;
        }
        return reply->writeBytes(std::vector<uint8_t>(kLargeReplyBytes, 0x5a));
    }

  private:
    AnswerTurns& turns_;
};

// True once a socket of this process holds at least `bytes` that its peer has not read.
bool aSocketHoldsUnread(int bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kStepGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            struct stat info {};
            int unread = 0;
            if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) &&
                ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread >= bytes) {
                return true;
            }
        }
        std::this_thread::yield();
    }
    return false;
}

// A small call to the listeners service within `limit`: its status.
status_t smallCall(IBinder& listeners, milliseconds limit) {
    Parcel data;
    data.writeInterfaceToken(String16(kListenersToken));
    data.writeInt32(0);
    data.writeInt32(0);
    Parcel reply;
    return listeners.invokeWithin(limit, kAwaitListenerCount, data, &reply, 0);
}

// The client serves a callback on its connection to a service, which calls it three times and
// then stops reading. The client's runtime has begun writing the first large answer when two
// callers begin calls on that connection, one without a limit and one with one; the answers
// that follow pass what the connection may hold, and it ends. Both calls end as the connection
// did: dead object, the one with a limit before its limit, the one without at all.
TEST(WriteTurn, CallersWaitingToWriteOnAConnectionThatEndsMidReplyGetDeadObject) {
    System system;
    system.startServiceManager();
    ChildProcess& service = system.startService({VELORIN_LISTENERS_BINARY, "listeners"});
    const Handoff called;
    const Handoff stopped;
    ClientProcess client(system, [&](ServiceManager& manager) {
        if (setHandlerThreads(kLargeReplies + 1) != kOk) {
            return 1;
        }
        const sp<IBinder> listeners = manager.findService(String16("listeners"));
        if (!listeners) {
            return 1;
        }
        AnswerTurns turns;
        const sp<LargeAnswer> answer = sp<LargeAnswer>::make(turns);
        for (int i = 0; i < kLargeReplies; ++i) {
            std::thread([listeners, answer] {
                Parcel data;
                data.writeInterfaceToken(String16(kListenersToken));
                data.writeStrongBinder(answer);
                data.writeInt32(static_cast<int32_t>(kLargeReplyCode));
                Parcel reply;
                (void)listeners->invokeWithin(kNoTimeLimit, kRelayCall, data, &reply, 0);
            }).detach();
        }
        if (!turns.await([&] { return turns.called == kLargeReplies; })) {
            return 2;
        }
        called.pass();
        if (!stopped.take()) {
            return 2;
        }
        turns.allow(1);
        if (!aSocketHoldsUnread(kLargeReplyBegun)) {
            return 3;
        }
        const auto limited = std::make_shared<std::promise<status_t>>();
        const auto unlimited = std::make_shared<std::promise<status_t>>();
        std::thread([listeners, limited] {
            limited->set_value(smallCall(*listeners, kCallLimit));
        }).detach();
        std::thread([listeners, unlimited] {
            unlimited->set_value(smallCall(*listeners, kNoTimeLimit));
        }).detach();
        turns.allow(kLargeReplies);
        // Each call's end, in a digit of its own: 1 dead object, 2 timed out, 3 another status,
        // 4 none within its limit and the wait limit past it.
        const auto endOf = [](std::future<status_t> end, milliseconds limit) {
            if (end.wait_for(limit) != std::future_status::ready) {
                return 4;
            }
            const status_t status = end.get();
            return status == kDeadObject ? 1 : status == kTimedOut ? 2 : 3;
        };
        const int limitedEnd = endOf(limited->get_future(), kCallLimit + kPeerWaitLimit);
        const int unlimitedEnd = endOf(unlimited->get_future(), kPeerWaitLimit);
        return 10 * limitedEnd + unlimitedEnd;
    });
    ASSERT_TRUE(called.take()) << "the service did not call the client's callbacks";
    service.signal(SIGSTOP);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(service.pid()), &info, WSTOPPED), 0);
    stopped.pass();
    EXPECT_EQ(client.wait(), 11)
        << "1: no handler threads or lookup; 2: the callbacks were not called; 3: the first "
           "answer was not begun; else the call with a limit in tens, the one without in ones: 1 "
           "dead object, 2 timed out, 3 another status, 4 no end";
}

}  // namespace
}  // namespace velorin::e2e

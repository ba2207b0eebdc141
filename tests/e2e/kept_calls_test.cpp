// Calls kept by their handlers and answered later, and deadlines passed on, with real processes:
// velorin-e2e-keeper keeps its calls and calls a second keeper while it answers. The bounds of
// kept calls are in handled_calls_test.cpp, with the gate's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "helpers/keeper_codes.h"
#include "protocol/service_manager_protocol.h"
#include "scripted_peer.h"
#include "system.h"
#include "transport/frame.h"
#include "velorin/ipc.h"
#include "velorin/service.h"
#include "wire.h"

namespace velorin::e2e {
namespace {

using namespace keeper;

const String16 kKeeperToken(kToken);

Parcel request(int32_t value) {
    Parcel data;
    data.writeInterfaceToken(kKeeperToken);
    data.writeInt32(value);
    return data;
}

// A call through the runtime: its status, and the int32 it answered (0 when none).
status_t callKeeper(IBinder& keeper, std::chrono::milliseconds limit, uint32_t code, int32_t value,
                    int32_t* answered = nullptr) {
    Parcel reply;
    const status_t status = keeper.invokeWithin(limit, code, request(value), &reply, 0);
    if (answered != nullptr) {
        *answered = status == kOk && reply.dataSize() >= sizeof(int32_t) ? reply.readInt32() : 0;
    }
    return status;
}

// What a call on the wire was answered: its status, and the int32 it carried, if any.
struct Answer {
    status_t status = kOk;
    std::optional<int32_t> value;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    out << statusName(answer.status);
    if (answer.value) {
        out << " " << *answer.value;
    }
    return out;
}

class KeptCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        system.startServiceManager();
        system.startService({VELORIN_KEEPER_BINARY, "keeper"});
        WireConnection manager = WireConnection::to(system.socketPath());
        UniqueFd socket;
        ASSERT_EQ(manager.find(String16("keeper"), &socket, &handle_), kOk);
        keeper_ = WireConnection(std::move(socket), handle_);
    }

    // Sends a call numbered `call` (unique on the connection), with `flags`.
    void send(uint64_t call, uint32_t code, int32_t value, uint32_t flags = 0) {
        const Parcel data = request(value);
        transport::FrameHeader header = transport::transactionHeader(code, data, flags);
        header.call = call;
        header.handle = handle_;
        ASSERT_EQ(keeper_.send(header, data), kOk);
    }

    // The next `count` replies, by the number of the call each answers.
    std::map<uint64_t, Answer> replies(size_t count) {
        std::map<uint64_t, Answer> answers;
        for (size_t i = 0; i < count; ++i) {
            transport::Frame frame;
            if (keeper_.receive(&frame, "the answer to a call of the keeper") != kOk) {
                ADD_FAILURE() << i << " of " << count << " calls answered";
                break;
            }
            EXPECT_EQ(answers.count(frame.header.call), 0u)
                << "call " << frame.header.call << " answered twice";
            Answer& answer = answers[frame.header.call];
            answer.status = frame.header.status;
            if (frame.payload.size() == sizeof(int32_t)) {
                int32_t value = 0;
                std::memcpy(&value, frame.payload.data(), sizeof value);
                answer.value = value;
            }
        }
        return answers;
    }

    System system;
    WireConnection keeper_;
    uint64_t handle_ = 0;
};

// Two calls kept; the caller's next calls run meanwhile: one answers a kept call from another
// thread, one lets the other go unanswered. A call answered twice reaches its caller once, and the
// second answer is refused; a call let go in its own handler answers kNoReply.
TEST_F(KeptCalls, AreAnsweredFromAnotherThreadOnceOrLetGoWhileTheCallersLaterCallsRun) {
    ASSERT_NO_FATAL_FAILURE(send(1, kHold, 11));
    ASSERT_NO_FATAL_FAILURE(send(2, kHold, 12));
    ASSERT_NO_FATAL_FAILURE(send(3, kRelease, 1));
    EXPECT_EQ(replies(2), (std::map<uint64_t, Answer>{{1, {kOk, 11}}, {3, {kOk, 1}}}));
    ASSERT_NO_FATAL_FAILURE(send(4, kDrop, 1));
    EXPECT_EQ(replies(2), (std::map<uint64_t, Answer>{{2, {kNoReply, {}}}, {4, {kOk, 1}}}));
    ASSERT_NO_FATAL_FAILURE(send(5, kTwice, 13));
    ASSERT_NO_FATAL_FAILURE(send(6, kLast, 0));
    ASSERT_NO_FATAL_FAILURE(send(7, kLetGo, 14));
    EXPECT_EQ(replies(3), (std::map<uint64_t, Answer>{
                              {5, {kOk, 13}}, {6, {kOk, kInvalidOperation}}, {7, {kNoReply, {}}}}));
    // Nothing is left to answer: the next frame is the next call's reply.
    ASSERT_NO_FATAL_FAILURE(send(8, kRelease, 10));
    EXPECT_EQ(replies(1), (std::map<uint64_t, Answer>{{8, {kOk, 0}}}));
}

// A one-way call may be kept: the call after it on the same object runs while it is kept, and its
// answer goes nowhere.
TEST_F(KeptCalls, AOneWayCallKeptHoldsBackNoLaterCallAndItsAnswerGoesNowhere) {
    ASSERT_NO_FATAL_FAILURE(send(1, kHold, 21, kInvokeOneWay));
    ASSERT_NO_FATAL_FAILURE(send(2, kRelease, 1));
    EXPECT_EQ(replies(1), (std::map<uint64_t, Answer>{{2, {kOk, 1}}}));
    ASSERT_NO_FATAL_FAILURE(send(3, kRelease, 1));
    EXPECT_EQ(replies(1), (std::map<uint64_t, Answer>{{3, {kOk, 0}}}));
}

// A caller of the runtime waits for a kept call as for any other, and never hangs on one let go.
TEST_F(KeptCalls, ACallerOfTheRuntimeGetsTheLaterAnswerOrNoReply) {
    const int result = runClient(system, [](ServiceManager& manager) {
        const sp<IBinder> keeper = manager.findService(String16("keeper"));
        if (!keeper) {
            return 1;
        }
        int32_t held = 0;
        std::thread holder([&] {
            if (callKeeper(*keeper, std::chrono::seconds(20), kHold, 31, &held) != kOk) {
                held = -1;
            }
        });
        // Released once the held call has come: each try is a round trip, their number bounded.
        int32_t released = 0;
        for (int tries = 0; released == 0 && tries < 100000; ++tries) {
            if (callKeeper(*keeper, std::chrono::seconds(20), kRelease, 1, &released) != kOk) {
                break;
            }
        }
        holder.join();
        if (released != 1 || held != 31) {
            return 2;
        }
        return callKeeper(*keeper, std::chrono::seconds(20), kLetGo, 0) == kNoReply ? 0 : 3;
    });
    EXPECT_EQ(result, 0) << "1: no keeper, 2: the held call not answered, 3: no kNoReply";
}

// A deadline passed on through two hops: the client calls the first keeper within a limit, which
// calls the second (a sleep past that limit) with the default limit of 25 s, from its handler, from
// another thread that answers the kept call, or asynchronously; the first keeper's call meets the
// client's limit.
// Without a limit, the sleep is waited for.
TEST(Deadlines, PassOnThroughTwoHopsAndExpireAtTheSecond) {
    struct Case {
        const char* what;
        uint32_t code;
        std::chrono::milliseconds limit;
        int32_t sleep;
        status_t secondHop;
    };
    const Case cases[] = {
        {"in the handler", kForward, std::chrono::milliseconds(300), 1000, kTimedOut},
        {"from a kept call's thread", kForwardKept, std::chrono::milliseconds(300), 1000,
         kTimedOut},
        {"asynchronously from the handler", kForwardAsync, std::chrono::milliseconds(300), 1000,
         kTimedOut},
        {"in the handler, no limit", kForward, kNoTimeLimit, 50, kOk},
        {"from a kept call's thread, no limit", kForwardKept, kNoTimeLimit, 50, kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        System system;
        system.startServiceManager();
        system.startService({VELORIN_KEEPER_BINARY, "second"});
        system.startService({VELORIN_KEEPER_BINARY, "first", "second"});
        const int result = runClient(system, [&](ServiceManager& manager) {
            const sp<IBinder> first = manager.findService(String16("first"));
            if (!first) {
                return 1;
            }
            // Its own limit, or the first keeper's answer once the second hop met it.
            const status_t firstHop = callKeeper(*first, c.limit, c.code, c.sleep);
            if (firstHop != kOk && firstHop != kTimedOut) {
                return 2;
            }
            int32_t secondHop = 0;
            if (callKeeper(*first, std::chrono::seconds(20), kLast, 0, &secondHop) != kOk) {
                return 3;
            }
            return secondHop == c.secondHop ? 0 : 4;
        });
        EXPECT_EQ(result, 0) << "1: no keeper, 2: the first hop's status, 3: no last status, "
                                "4: the second hop's status";
    }
}

// What a handler learns of its caller's deadline, from callers of each kind: a peer from before
// the field writes 0 there and says none; a caller of the runtime says what is left of its limit.
TEST_F(KeptCalls, AHandlerSeesTheDeadlineItsCallerSaidAndNoneFromAnOldPeer) {
    for (const int32_t timeLeft : {0, 60000, -5}) {
        SCOPED_TRACE(timeLeft);
        const Parcel data = request(0);
        transport::FrameHeader header = transport::transactionHeader(kTimeLeft, data, 0);
        header.call = 1;
        header.handle = handle_;
        header.status = timeLeft;
        ASSERT_EQ(keeper_.send(header, data), kOk);
        const std::map<uint64_t, Answer> answer = replies(1);
        ASSERT_EQ(answer.count(1), 1u);
        ASSERT_EQ(answer.at(1).status, kOk);
        ASSERT_TRUE(answer.at(1).value);
        if (timeLeft <= 0) {
            EXPECT_EQ(*answer.at(1).value, -1) << "a deadline said by no caller";
        } else {
            EXPECT_GE(*answer.at(1).value, 0);
            EXPECT_LE(*answer.at(1).value, timeLeft);
        }
    }
    const int result = runClient(system, [](ServiceManager& manager) {
        const sp<IBinder> keeper = manager.findService(String16("keeper"));
        int32_t withLimit = 0;
        int32_t withNone = 0;
        if (!keeper ||
            callKeeper(*keeper, std::chrono::seconds(20), kTimeLeft, 0, &withLimit) != kOk ||
            callKeeper(*keeper, kNoTimeLimit, kTimeLeft, 0, &withNone) != kOk) {
            return 1;
        }
        return (withLimit > 0 && withLimit <= 20000 ? 0 : 2) + (withNone == -1 ? 0 : 4);
    });
    EXPECT_EQ(result, 0) << "2: the limit not seen, 4: a deadline seen where none was said";
}

// A service from before the field ignores it and answers as before; the caller's time left is in
// the transaction's status field, 0 without a limit.
TEST(Deadlines, AServiceFromBeforeTheFieldAnswersAsBefore) {
    for (const std::chrono::milliseconds limit : {std::chrono::milliseconds(20000), kNoTimeLimit}) {
        SCOPED_TRACE(limit.count());
        System system;  // no daemon: the test plays the service manager and the old service
        ScriptedServiceManager manager(system.socketPath());
        ClientProcess client(system, [&](ServiceManager& serviceManager) {
            const sp<IBinder> old = serviceManager.findService(String16("old.service"));
            if (!old) {
                return 1;
            }
            int32_t answered = 0;
            if (callKeeper(*old, limit, kSleep, 0, &answered) != kOk) {
                return 2;
            }
            return answered == 42 ? 0 : 3;
        });
        String16 name;
        ASSERT_TRUE(manager.expectRequest(protocol::kFindService, &name));
        constexpr uint64_t kHandle = 5;
        ScriptedPeer service = manager.replyWithConnection(1000, kHandle);
        ASSERT_TRUE(service.expectTransaction("the claim", kClaimCode, nullptr));
        ASSERT_EQ(service.reply(kClaimCode, kOk), kOk);
        transport::Frame call;
        ASSERT_TRUE(service.next("the call", &call));
        ASSERT_EQ(call.header.kind, static_cast<uint16_t>(transport::FrameKind::kTransaction));
        if (limit == kNoTimeLimit) {
            EXPECT_EQ(call.header.status, 0);
        } else {
            EXPECT_GT(call.header.status, 0);
            EXPECT_LE(call.header.status, limit.count());
        }
        // The reply as a peer from before the field writes it, to the call's number.
        Parcel answer;
        answer.writeInt32(42);
        transport::FrameHeader header;
        header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
        header.code = call.header.code;
        header.call = call.header.call;
        header.payloadSize = static_cast<uint32_t>(answer.dataSize());
        ASSERT_EQ(transport::sendFrame(service.fd(), header, answer.data(), {}), kOk);
        EXPECT_EQ(client.wait(), 0) << "1: no lookup, 2: the call failed, 3: the wrong answer";
    }
}

}  // namespace
}  // namespace velorin::e2e

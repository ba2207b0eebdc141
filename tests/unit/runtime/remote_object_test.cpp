#include "runtime/remote_object.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "parcel/parcel_transport.h"
#include "peer_wait.h"
#include "runtime/call_channel.h"
#include "runtime_test_support.h"
#include "transport/frame_io.h"

namespace velorin::runtime::testing {
namespace {

// Builds a request with a token of the caller's choice and no arguments; the token is checked
// first, so a wrong one is refused before any argument would be read.
Parcel tokenOnly(const char* token) {
    Parcel data;
    data.writeInterfaceToken(String16(token));
    return data;
}

TEST(RemoteObjectTest, AnswersTheTokenQuery) {
    const sp<IBinder> object = connectTo(sp<TestObject>::make());
    Parcel reply;
    ASSERT_EQ(object->invoke(kTokenQueryCode, Parcel(), &reply, 0), kOk);
    EXPECT_EQ(reply.readString16(), String16(kTestToken));
    EXPECT_TRUE(object->isAlive());
}

TEST(RemoteObjectTest, CarriesStatusesAndDataBothWays) {
    struct Case {
        const char* what;
        uint32_t code;
        Parcel data;
        status_t status;
        int32_t replyValue;  // read from the reply when status is kOk
    };
    // The failing cases differ in where the status arises: in the handler's result, in the lookup
    // of the code, in the token check, or in the reply parcel, whose error replaces the kOk that
    // kFailWrite returns. The value 1234 must cross unchanged.
    Case cases[] = {
        {"data comes back", TestObject::kEchoInt, request({-7}), kOk, -7},
        {"a failure status", TestObject::kReturnStatus, request({kPermissionDenied}),
         kPermissionDenied, 0},
        {"a status of the object's own", TestObject::kReturnStatus, request({1234}), 1234, 0},
        {"an unknown code", 999, request({}), kUnknownTransaction, 0},
        {"a wrong interface token", TestObject::kEchoInt, tokenOnly("velorin.test.IOther"),
         kBadType, 0},
        {"a reply in error state", TestObject::kFailWrite, request({}), kInvalidOperation, 0},
    };
    const sp<IBinder> object = connectTo(sp<TestObject>::make());
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel reply;
        reply.writeInt32(55);  // cleared by invoke
        EXPECT_EQ(object->invoke(c.code, c.data, &reply, 0), c.status);
        if (c.status == kOk) {
            EXPECT_EQ(reply.readInt32(), c.replyValue);
        } else {
            EXPECT_EQ(reply.dataSize(), 0u);
        }
    }
}

TEST(RemoteObjectTest, ReportsTheCallerItWasServedFor) {
    // The identity passed to connectTo is what the loop gives to the handler as context.caller, so
    // these made-up numbers must come back instead of this process's own.
    const CallerInfo caller{4321, 1001, 1002};
    const sp<IBinder> object = connectTo(sp<TestObject>::make(), caller);
    Parcel reply;
    ASSERT_EQ(object->invoke(TestObject::kWhoCalls, request({}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), caller.pid);
    EXPECT_EQ(static_cast<uid_t>(reply.readInt32()), caller.uid);
    EXPECT_EQ(static_cast<gid_t>(reply.readInt32()), caller.gid);
}

TEST(RemoteObjectTest, PassesDescriptorsBothWays) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const UniqueFd readEnd(pipeEnds[0]);
    // Only the write end travels; the read end stays here to show where bytes written to the
    // returned descriptor come out.
    UniqueFd writeEnd(pipeEnds[1]);

    const sp<IBinder> object = connectTo(sp<TestObject>::make());
    Parcel data = request({});
    // Written after the token, since the handler checks the token first and then reads the
    // connection item.
    ParcelTransport::writeConnection(data, std::move(writeEnd));
    Parcel reply;
    ASSERT_EQ(object->invoke(TestObject::kReturnDescriptor, data, &reply, 0), kOk);
    // The handler puts the number of descriptors it received before the connection item, so this
    // must be read first.
    EXPECT_EQ(reply.readInt32(), 1);
    ASSERT_EQ(reply.descriptorCount(), 1u);
    UniqueFd returned;
    ASSERT_EQ(ParcelTransport::readConnection(reply, &returned), kOk);

    // The descriptor that came back is the pipe that went out.
    ASSERT_EQ(::write(returned.get(), "v", 1), 1);
    // Waits with a limit because the read below would block forever if the byte had gone
    // elsewhere.
    ASSERT_TRUE(
        wire::readableBefore(readEnd.get(), std::chrono::steady_clock::now() + kPeerWaitLimit))
        << "what was written to the returned descriptor did not reach the pipe";
    char byte = 0;
    ASSERT_EQ(::read(readEnd.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'v');
}

TEST(RemoteObjectTest, OneWayReturnsAtOnceAndStillRuns) {
    const sp<IBinder> object = connectTo(sp<TestObject>::make());
    Parcel reply;
    EXPECT_EQ(object->invoke(TestObject::kStore, request({77}), &reply, kInvokeOneWay), kOk);
    EXPECT_EQ(reply.dataSize(), 0u);
    // Transactions on a connection run in order, so the store has run by the time this answers.
    ASSERT_EQ(object->invoke(TestObject::kLoad, request({}), &reply, 0), kOk);
    EXPECT_EQ(reply.readInt32(), 77);
    EXPECT_EQ(static_cast<uint32_t>(reply.readInt32()), kInvokeOneWay);
}

TEST(RemoteObjectTest, RefusesBadArgumentsWithoutSending) {
    // No loop serves the other end, so anything the object sent would stay there, ready for the
    // check at the end to find.
    SocketPair pair = makeSocketPair();
    const sp<RemoteObject> object(new RemoteObject(std::move(pair.first)));
    Parcel failed;
    // An object that is neither local nor remote cannot be written, which is an easy way to get a
    // request parcel in an error state.
    failed.writeStrongBinder(sp<IBinder>(sp<ForeignObject>::make()));
    ASSERT_NE(failed.errorState(), kOk);
    Parcel reply;
    // The code is not one-way, so there must be a reply to fill; the null pointer is refused
    // before a request goes out.
    EXPECT_EQ(object->invoke(1, Parcel(), nullptr, 0), kBadValue);
    EXPECT_EQ(object->invoke(1, failed, &reply, 0), failed.errorState());
    // Nothing reached the peer.
    ::shutdown(object->connection(), SHUT_WR);
    EXPECT_TRUE(waitForEnd(pair.second.get()));
}

TEST(RemoteObjectTest, DiesAtOnceWhenThePeerEndsDuringACall) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    std::thread server([&pair] {
        transport::FrameReader reader;
        transport::Frame frame;
        // Waiting for the whole request before closing makes the peer go while invoke is waiting
        // for the reply, not before it has sent anything.
        EXPECT_TRUE(wire::frameArrives(reader, pair.second.get(), "the call", &frame));
        pair.second.reset();
    });
    Parcel reply;
    EXPECT_EQ(object->invoke(TestObject::kEchoInt, request({1}), &reply, 0), kDeadObject);
    server.join();
    EXPECT_FALSE(object->isAlive());
    // Once dead, the object stays dead: a one-way call, which waits for no reply, reports
    // kDeadObject too rather than kOk.
    EXPECT_EQ(object->invoke(TestObject::kEchoInt, request({1}), &reply, 0), kDeadObject);
    EXPECT_EQ(object->invoke(TestObject::kStore, request({1}), &reply, kInvokeOneWay), kDeadObject);
}

TEST(RemoteObjectTest, NoticesAPeerThatEndedBeforeAnyCall) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    EXPECT_TRUE(object->isAlive());
    pair.second.reset();
    // No call is made between closing and asking, so isAlive has to look at the connection itself
    // rather than at the result of an earlier call.
    EXPECT_FALSE(object->isAlive());
    Parcel reply;
    EXPECT_EQ(object->invoke(TestObject::kEchoInt, request({1}), &reply, 0), kDeadObject);
}

TEST(RemoteObjectTest, AFrameOtherThanAReplyEndsTheConnection) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    // The helper uses the descriptor without owning it, so pair.second must stay open until the
    // join.
    std::thread server = answerWithATransaction(pair.second.get());
    Parcel reply;
    EXPECT_EQ(object->invoke(TestObject::kEchoInt, request({1}), &reply, 0), kProtocolError);
    server.join();
    EXPECT_FALSE(object->isAlive());
    // The object is still referenced here, so the end of stream comes from its dropping the
    // connection after the protocol error, not from its destructor.
    EXPECT_TRUE(waitForEnd(pair.second.get()));
}

// The serving end of a connection, played step by step.
struct ScriptedPeer {
    explicit ScriptedPeer(UniqueFd end) : fd(std::move(end)) {}

    // Reads the next request; its int32 lands in `value`. Liveness probes on the way are answered
    // at once, as a peer's runtime does, unless `answerProbes` is off: then they wait in
    // `probesHeld` (answerHeldProbes).
    void receive(int32_t* value) {
        transport::Frame frame;
        for (;;) {
            ASSERT_TRUE(wire::frameArrives(reader, fd.get(), "the request", &frame));
            if (frame.header.code != kLivenessProbeCode) {
                break;
            }
            if (answerProbes) {
                ASSERT_NO_FATAL_FAILURE(answerProbe(frame.header.call));
            } else {
                probesHeld.push_back(frame.header.call);
            }
        }
        calls.push_back(frame.header.call);
        Parcel data;
        ASSERT_EQ(ParcelTransport::setData(data, frame.payload, {}), kOk);
        ASSERT_EQ(data.enforceInterfaceToken(String16(kTestToken)), kOk);
        *value = data.readInt32();
    }
    void reply(int32_t value) {
        transport::FrameHeader header;
        header.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
        ASSERT_FALSE(calls.empty());
        header.call = calls.front();  // answers the earliest request not yet answered
        calls.pop_front();
        ASSERT_EQ(transport::sendFrame(
                      fd.get(), header,
                      std::span(reinterpret_cast<const uint8_t*>(&value), sizeof(value)), {}),
                  kOk);
    }
    void echoNext() {
        int32_t value = 0;
        ASSERT_NO_FATAL_FAILURE(receive(&value));
        ASSERT_NO_FATAL_FAILURE(reply(value));
    }
    void answerProbe(uint64_t call) {
        transport::FrameHeader answer;
        answer.kind = static_cast<uint16_t>(transport::FrameKind::kReply);
        answer.call = call;
        ASSERT_EQ(transport::sendFrame(fd.get(), answer, {}, {}), kOk);
    }
    void answerHeldProbes() {
        for (const uint64_t probe : probesHeld) {
            ASSERT_NO_FATAL_FAILURE(answerProbe(probe));
        }
        probesHeld.clear();
    }

    UniqueFd fd;
    bool answerProbes = true;
    std::vector<uint64_t> probesHeld;
    transport::FrameReader reader;
    // Numbers of the requests received and not yet answered, in order of arrival. There is no
    // lock, so only one thread at a time may use the peer.
    std::deque<uint64_t> calls;
};

TEST(RemoteObjectTest, ACallPastItsLimitLeavesItsLateReplyToNoOtherCall) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    ScriptedPeer peer(std::move(pair.second));
    Parcel reply;
    // Nobody reads the peer's end during these calls, so each one is sure to run out of its 1 ms
    // while its request waits in the socket.
    for (const int32_t value : {1, 2}) {
        EXPECT_EQ(object->invokeWithin(std::chrono::milliseconds(1), TestObject::kEchoInt,
                                       request({value}), &reply, 0),
                  kTimedOut);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    EXPECT_TRUE(object->isAlive());
    // The late replies are on the connection before the answer to the next call.
    ASSERT_NO_FATAL_FAILURE(peer.echoNext());
    ASSERT_NO_FATAL_FAILURE(peer.echoNext());
    // The third exchange needs a thread because invokeWithin blocks until it is answered. By then
    // the replies 1 and 2 are already queued, and the call must pass over both, matching by
    // number, to return 3.
    std::thread server([&peer] { peer.echoNext(); });
    ASSERT_EQ(object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({3}), &reply, 0),
              kOk);
    server.join();
    EXPECT_EQ(reply.readInt32(), 3);
}

// A peer that answers nothing, not even the runtime's probe, costs a run of calls about one time
// limit: once the probe has gone unanswered for its grace, calls fail at once, without going,
// until the peer is heard from again.
TEST(RemoteObjectTest, APeerThatAnswersNothingIsNotWaitedForAgainUntilItIsHeardFrom) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    ScriptedPeer peer(std::move(pair.second));
    const auto limit = kProbeGrace * 2;
    Parcel reply;
    EXPECT_EQ(object->invokeWithin(limit, TestObject::kEchoInt, request({1}), &reply, 0),
              kTimedOut);
    // Its probe goes unanswered for the grace: this call and the next do not go.
    for (const int32_t value : {2, 3}) {
        EXPECT_EQ(object->invokeWithin(limit, TestObject::kEchoInt, request({value}), &reply, 0),
                  kTimedOut);
    }
    EXPECT_TRUE(object->isAlive());
    // Heard from again (the late reply, and the probe's answer): calls go as before.
    ASSERT_NO_FATAL_FAILURE(peer.echoNext());
    std::thread server([&peer] { peer.echoNext(); });
    ASSERT_EQ(object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({4}), &reply, 0),
              kOk);
    server.join();
    EXPECT_EQ(reply.readInt32(), 4);
    EXPECT_EQ(peer.calls.size(), 0u) << "a call went while the peer did not answer";
}

// A peer that answers calls, late, but never the runtime's probes holds at most
// kMaxProbesInFlight of them unanswered: past that none is sent, and once it answers them probes
// go again.
TEST(RemoteObjectTest, ProbesLeftUnansweredStopAtTheirBound) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    ScriptedPeer peer(std::move(pair.second));
    peer.answerProbes = false;
    // A call that meets its limit with nothing heard since it went sends a probe; the late reply
    // and a call answered at once make the peer heard from again, for the next round.
    int32_t value = 0;
    const auto round = [&] {
        Parcel reply;
        EXPECT_EQ(object->invokeWithin(std::chrono::milliseconds(20), TestObject::kEchoInt,
                                       request({++value}), &reply, 0),
                  kTimedOut);
        std::thread server([&peer] {
            peer.echoNext();  // the late reply
            peer.echoNext();
        });
        EXPECT_EQ(
            object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({++value}), &reply, 0),
            kOk);
        server.join();
        EXPECT_EQ(reply.readInt32(), value);
    };
    for (size_t i = 0; i < kMaxProbesInFlight; ++i) {
        ASSERT_NO_FATAL_FAILURE(round());
    }
    EXPECT_EQ(peer.probesHeld.size(), kMaxProbesInFlight);
    ASSERT_NO_FATAL_FAILURE(round());
    EXPECT_EQ(peer.probesHeld.size(), kMaxProbesInFlight) << "a probe past the bound";

    // Answered (and read, with the answer to a call), they leave room: the next round's probe
    // goes.
    ASSERT_NO_FATAL_FAILURE(peer.answerHeldProbes());
    std::thread server([&peer] { peer.echoNext(); });
    Parcel reply;
    EXPECT_EQ(
        object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({++value}), &reply, 0),
        kOk);
    server.join();
    ASSERT_NO_FATAL_FAILURE(round());
    EXPECT_EQ(peer.probesHeld.size(), 1u);
    EXPECT_TRUE(object->isAlive());
}

TEST(RemoteObjectTest, ATimeLimitCoversTheWaitForAnotherThreadsCall) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    ScriptedPeer peer(std::move(pair.second));
    std::thread first([&object] {
        Parcel reply;
        EXPECT_EQ(object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({1}), &reply, 0),
                  kOk);
        EXPECT_EQ(reply.readInt32(), 1);
    });
    // The first call holds the connection once its request is out.
    int32_t value = 0;
    peer.receive(&value);
    Parcel reply;
    // The peer stays silent until this call has returned, so its 20 ms must also cover time spent
    // behind the first call. Giving up must not disturb that call, which still gets its answer
    // below.
    EXPECT_EQ(object->invokeWithin(std::chrono::milliseconds(20), TestObject::kEchoInt,
                                   request({2}), &reply, 0),
              kTimedOut);
    peer.reply(value);
    first.join();
}

// Calls that gave up keep their numbers until their late replies come:
// kMaxCallsInFlightPerConnection of them, and the next call is refused; once a late reply is in, a
// call goes again.
TEST(RemoteObjectTest, CallsInFlightAreBoundedUntilLateRepliesCome) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    ScriptedPeer peer(std::move(pair.second));
    // The peer takes every request (so that no send waits for room) and answers none yet.
    std::thread taker([&peer] {
        for (size_t i = 0; i < kMaxCallsInFlightPerConnection; ++i) {
            int32_t value = 0;
            ASSERT_NO_FATAL_FAILURE(peer.receive(&value));
        }
    });
    Parcel reply;
    for (size_t i = 0; i < kMaxCallsInFlightPerConnection; ++i) {
        ASSERT_EQ(object->invokeWithin(std::chrono::milliseconds(1), TestObject::kEchoInt,
                                       request({static_cast<int32_t>(i)}), &reply, 0),
                  kTimedOut)
            << i;
    }
    // The taker must be finished before this thread touches peer.calls; the queue then holds the
    // number of every call that gave up, oldest first.
    taker.join();
    // With no time limit and a silent peer, waiting for room would hang, so the refusal must come
    // at once. The request must not be sent either: the peer would then receive -1 before 9 and
    // echo the wrong value.
    EXPECT_EQ(object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({-1}), &reply, 0),
              kLimitExceeded);
    ASSERT_NO_FATAL_FAILURE(peer.reply(0));  // the late reply of the first
    std::thread server([&peer] {
        int32_t value = 0;
        ASSERT_NO_FATAL_FAILURE(peer.receive(&value));
        // The queue still starts with calls that gave up, and the new one is at its back. Swapping
        // the ends makes reply answer the new call instead of an old one.
        std::swap(peer.calls.front(), peer.calls.back());
        ASSERT_NO_FATAL_FAILURE(peer.reply(value));
    });
    EXPECT_EQ(object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({9}), &reply, 0),
              kOk);
    server.join();
    EXPECT_EQ(reply.readInt32(), 9);
}

TEST(RemoteObjectTest, RepliesInAnyOrderReachTheirOwnCalls) {
    SocketPair pair = makeSocketPair();
    const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
    ScriptedPeer peer(std::move(pair.second));
    std::vector<std::thread> callers;
    for (const int32_t value : {1, 2}) {
        // Takes value by copy, since the loop variable is gone before the thread is done with it.
        callers.emplace_back([&object, value] {
            Parcel reply;
            EXPECT_EQ(object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({value}),
                                           &reply, 0),
                      kOk);
            EXPECT_EQ(reply.readInt32(), value);
        });
    }
    // Either thread may send first, so these are the values in order of arrival and not
    // necessarily 1 and 2.
    int32_t first = 0;
    int32_t second = 0;
    ASSERT_NO_FATAL_FAILURE(peer.receive(&first));
    ASSERT_NO_FATAL_FAILURE(peer.receive(&second));
    // The later request is answered first.
    std::swap(peer.calls.front(), peer.calls.back());
    ASSERT_NO_FATAL_FAILURE(peer.reply(second));
    ASSERT_NO_FATAL_FAILURE(peer.reply(first));
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_TRUE(object->isAlive());
}

// A reply that answers no call in flight (a number never used, or one answered already) means
// the peer is out of step: the connection ends, and the call waiting on it learns why.
TEST(RemoteObjectTest, AReplyToNoCallInFlightEndsTheConnection) {
    for (const bool answeredAlready : {false, true}) {
        SCOPED_TRACE(answeredAlready ? "a call answered already" : "a number never used");
        SocketPair pair = makeSocketPair();
        const sp<IBinder> object(new RemoteObject(std::move(pair.first)));
        ScriptedPeer peer(std::move(pair.second));
        std::thread server([&peer, answeredAlready] {
            int32_t value = 0;
            ASSERT_NO_FATAL_FAILURE(peer.receive(&value));
            const uint64_t call = peer.calls.front();
            // With number n, the unused case answers n + 1000, while the other leaves n in place
            // and queues it again below, giving two replies that both carry n.
            peer.calls.front() = answeredAlready ? call : call + 1000;
            if (answeredAlready) {
                peer.calls.push_back(call);  // the same number twice
                ASSERT_NO_FATAL_FAILURE(peer.reply(value));
            }
            ASSERT_NO_FATAL_FAILURE(peer.reply(value));
        });
        Parcel reply;
        const status_t first =
            object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({7}), &reply, 0);
        // After the join both replies have been sent, so the surplus one is on the connection
        // before the next call starts.
        server.join();
        if (answeredAlready) {
            EXPECT_EQ(first, kOk);
            // The second reply to the same call comes while no call is in flight, or is taken by
            // the next call, whose own number it does not carry.
            EXPECT_NE(
                object->invokeWithin(kNoTimeLimit, TestObject::kEchoInt, request({8}), &reply, 0),
                kOk);
        } else {
            // The call has no time limit, so it can only return because the bad reply ends the
            // connection and wakes it with this status.
            EXPECT_EQ(first, kProtocolError);
        }
        EXPECT_FALSE(object->isAlive());
    }
}

}  // namespace
}  // namespace velorin::runtime::testing
